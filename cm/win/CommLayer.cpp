#include "CommLayer.h"

#include <memory>

#include "CommPackets.h"
#include "Log.h"

namespace {

// Fixed settings of the layer; the block in the log shows them.
constexpr bool kCloseSocketInMainThread = false;
constexpr bool kZeroWinsockSendBuffer = false;
constexpr bool kZeroWinsockRecvBuffer = false;
constexpr int kMaxSendOperationSizeKB = 32;
constexpr int kMaxRecvOperationSizeKB = 2048;

std::unique_ptr<TPacket> g_emptyPacket;
std::unique_ptr<TFastMutex> g_commLock;
std::unique_ptr<TFastMutex> g_socketsLock;
std::unique_ptr<TFastMutex> g_socketCommLock;
std::unique_ptr<TFastMutex> g_socketCommMapLock;
std::unique_ptr<TStringIntegerIntegerMap_HashTable> g_socketCommMap;
bool g_socketCommClosing = false;

const char* BoolText(bool value) { return value ? "True" : "False"; }

}  // namespace

void CommPacketsInitialize() { RegisterCommPackets(); }

void CommInitialize() {
  g_emptyPacket = std::make_unique<TPacket>();
  g_commLock = std::make_unique<TFastMutex>();
}

void CommFinalize() {
  g_commLock.reset();
  g_emptyPacket.reset();
}

void SocketsInitialize() { g_socketsLock = std::make_unique<TFastMutex>(); }

void SocketsFinalize() { g_socketsLock.reset(); }

void CommRarSupportPacketsInitialize() { RegisterCommRarSupportPackets(); }

std::string SocketCommSettingsText() {
  return std::string("CloseSocketInMainThread = ") + BoolText(kCloseSocketInMainThread) + "\r\n" +
         "ZeroWinsockSendBuffer   = " + BoolText(kZeroWinsockSendBuffer) + "\r\n" +
         "ZeroWinsockRecvBuffer   = " + BoolText(kZeroWinsockRecvBuffer) + "\r\n" +
         "MaxSendOperationSize    = " + IntToStr(kMaxSendOperationSizeKB) + "KB" + "\r\n" +
         "MaxRecvOperationSize    = " + IntToStr(kMaxRecvOperationSizeKB) + "KB";
}

void SocketCommInitialize() {
  g_socketCommClosing = false;
  g_socketCommLock = std::make_unique<TFastMutex>();
  g_socketCommMapLock = std::make_unique<TFastMutex>();
  // 64 buckets, keys without regard to case.
  g_socketCommMap = std::make_unique<TStringIntegerIntegerMap_HashTable>(dupIgnore, htIgnoreCase, 6);
  LogWrite(FormatHeaderLine("SocketComm Settings", '-') + "\r\n" + SocketCommSettingsText(), lfAlways);
}

void SocketCommFinalize() {
  g_socketCommClosing = true;
  g_socketCommMap.reset();
  g_socketCommMapLock.reset();
  g_socketCommLock.reset();
}

TPacket* CommSharedEmptyPacket() { return g_emptyPacket.get(); }
TFastMutex* CommLock() { return g_commLock.get(); }
TFastMutex* SocketsLock() { return g_socketsLock.get(); }
TStringIntegerIntegerMap_HashTable* SocketCommMap() { return g_socketCommMap.get(); }
bool SocketCommClosing() { return g_socketCommClosing; }
