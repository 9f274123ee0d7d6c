// The modules' start-up and shut-down steps, in one explicit list.
#pragma once

// Runs every start-up step in order; a step that fails is reported to the caller.
void RunStartupSteps();
// Runs the shut-down steps of the started modules in reverse order; never throws.
void RunShutdownSteps();
