#include "com/http/request.h"

#include <strings.h>

#include <cstring>

#include "com/http/http.h"
#include "tools/log.h"

namespace vimo4 {

std::string requestContentType(const mg_request_info* request_info) {
  std::string type;
  for (int i = 0; i < request_info->num_headers; ++i) {
    const mg_header& h = request_info->http_headers[i];
    if (h.name != nullptr && strcasecmp(h.name, "content-type") == 0) type = h.value != nullptr ? h.value : "";
  }
  return type;
}

namespace {

bool isChunked(const mg_request_info* request_info) {
  for (int i = 0; i < request_info->num_headers; ++i) {
    const mg_header& h = request_info->http_headers[i];
    if (h.name != nullptr && h.value != nullptr && strcasecmp(h.name, "transfer-encoding") == 0 &&
        strcasestr(h.value, "chunked") != nullptr)
      return true;
  }
  return false;
}

}  // namespace

BodyRead readRequestBody(mg_connection* conn, const mg_request_info* request_info, std::string& out) {
  out.clear();
  long long announced = request_info->content_length;
  if (announced > kMaxRequestBody) return BodyRead::TooLong;
  bool chunked = announced < 0 && isChunked(request_info);
  // Without a length the server hands over no body, however much is asked.
  size_t want = announced >= 0 ? static_cast<size_t>(announced) : chunked ? kMaxRequestBody + 1 : 4096;
  if (announced >= 0) out.reserve(want);
  const size_t step = 1 << 20;
  while (out.size() < want) {
    size_t have = out.size();
    size_t ask = want - have < step ? want - have : step;
    out.resize(have + ask);
    int n = mg_read(conn, &out[have], ask);
    out.resize(have + (n > 0 ? static_cast<size_t>(n) : 0));
    if (n < 0) {
      vimo4_log(4, "vimo4::readRequestBody", nullptr, 0, "reading the request body failed after %zu bytes",
                out.size());
      out.clear();
      return BodyRead::Ok;
    }
    if (n == 0) break;
  }
  if (chunked && out.size() > static_cast<size_t>(kMaxRequestBody)) {
    out.clear();
    return BodyRead::TooLong;
  }
  return BodyRead::Ok;
}

FormRead readMultipartRequest(mg_connection* conn, const mg_request_info* request_info, MultipartList& form) {
  std::string type = requestContentType(request_info);
  if (type.compare(0, 19, "multipart/form-data") != 0) return FormRead::NotMultipart;
  size_t eq = type.find('=');
  std::string delimiter = "--" + (eq != std::string::npos ? type.substr(eq + 1) : type);
  std::string body;
  if (readRequestBody(conn, request_info, body) == BodyRead::TooLong) return FormRead::TooLong;
  parseMultipartForm(body.data(), static_cast<int>(body.size()), delimiter.c_str(), form.parts);
  return FormRead::Parsed;
}

void show_too_long(mg_connection* conn) { show_error(conn, 413, "Request Entity Too Large"); }

}  // namespace vimo4
