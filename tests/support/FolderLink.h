// Test support: folder links (junctions, else directory symbolic links) under Windows.
#pragma once

#include <initializer_list>
#include <string>

// Makes link a junction, else a directory symbolic link, else (under Wine, which makes
// neither) a host symbolic link that Wine shows as a folder with the reparse-point
// attribute; how says which. False when none can be made.
bool MakeFolderLink(const std::string& link, const std::string& target, std::string& how);

// Removes a link that MakeFolderLink made as a host symbolic link (Wine cannot), and waits
// until it is gone.
void RemoveHostLink(const std::string& link);

// Under Wine: starts a program of the host system; the arguments that are paths with a
// drive are turned into host paths. False when not under Wine or when it cannot start.
bool RunHostCommand(std::initializer_list<std::string> args);
