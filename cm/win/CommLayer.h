// The start-up and shut-down steps of the communication layer's modules: the communication
// messages, the layer's lock and shared empty message, the socket lock, the transport support
// message, and the socket settings with the block they write to the log.
#pragma once

#include <string>

#include "CommonLists.h"
#include "Packet.h"
#include "Sync.h"

// The communication messages (TCommExceptionPacket).
void CommPacketsInitialize();
// The layer's shared empty message and its lock.
void CommInitialize();
void CommFinalize();
// The socket lock.
void SocketsInitialize();
void SocketsFinalize();
// The transport support message (TCommRarSupportPacket).
void CommRarSupportPacketsInitialize();
// Two locks and a map, then the "SocketComm Settings" block, written whatever the log level.
// The shut-down step marks the layer as closing.
void SocketCommInitialize();
void SocketCommFinalize();

// The five settings lines of the block, joined by CR LF, without a line break after the last.
std::string SocketCommSettingsText();

// What the steps made; null before their start-up and after their shut-down.
TPacket* CommSharedEmptyPacket();
TFastMutex* CommLock();
TFastMutex* SocketsLock();
TStringIntegerIntegerMap_HashTable* SocketCommMap();
bool SocketCommClosing();
