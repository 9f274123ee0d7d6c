/*
 * Holds the definition of the agent service packets' registration step.
 */
#include "GridServicePackets.h"

void RegisterGridServicePackets() {}
