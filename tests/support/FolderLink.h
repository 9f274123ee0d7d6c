// Test support: folder links (junctions, else directory symbolic links) under Windows.
#pragma once

#include <string>

// Makes link a junction (or else a directory symbolic link) pointing at target; how says
// which. False when the system makes neither.
bool MakeFolderLink(const std::string& link, const std::string& target, std::string& how);
