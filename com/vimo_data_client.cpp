#include "com/vimo_data_client.h"

namespace vimo4 {

bool VimoDataClient::getRaw(const std::string&, RawData&, long) { return false; }
bool VimoDataClient::getStr(const std::string&, std::string&, long) { return false; }
bool VimoDataClient::getStrRemote(const std::string&, std::string&, long) { return false; }
bool VimoDataClient::postRaw(const std::string&, const std::string&, const std::string&, RawData&,
                             std::string&, long) { return false; }
bool VimoDataClient::postStr(const std::string&, const std::string&, const std::string&,
                             std::string&, std::string&, long) { return false; }
bool VimoDataClient::updRaw(const std::string&, RawData&, long) { return false; }
bool VimoDataClient::updStr(const std::string&, std::string&, long) { return false; }
bool VimoDataClient::getPiped(const std::string&, void* (*)(void*), void** ptr, void*, long) {
  *ptr = nullptr;
  return false;
}
bool VimoDataClient::putPiped(const std::string&, void (*)(void*, void*), void*) { return false; }
bool VimoDataClient::del(const std::string&, long) { return false; }
bool VimoDataClient::get(const std::string&, RawData&, long) { return false; }
bool VimoDataClient::put(const std::string&, RawData&, long) { return false; }
bool VimoDataClient::post(const std::string&, const std::string&, const std::string&, RawData&,
                          std::string&, long) { return false; }
bool VimoDataClient::getToFile(const std::string&, FILE*, long) { return false; }
void VimoDataClient::putFromFile(void*) {}
void* VimoDataClient::putFromFileThread(void*) { return nullptr; }

std::string uuid() { return "00000000-0000-4000-8000-000000000000"; }

}  // namespace vimo4
