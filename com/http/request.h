// Reading a request: its content type, its body, its multipart form.
//
// A body is read whole: up to its Content-Length (a 64-bit number, refused
// above kMaxRequestBody before anything is allocated), or, when it comes
// chunked, to its end (refused once it passes the limit); a request with
// neither has no body. The reads go on until the body is complete or the
// connection ends; a read error, or a body shorter than its Content-Length
// (the client stopped sending past the server's request time-out, or
// closed), leaves no bytes.
#ifndef VIMO_COM_HTTP_REQUEST_H
#define VIMO_COM_HTTP_REQUEST_H

#include <civetweb.h>

#include <string>

#include "com/http/multipart.h"

namespace vimo4 {

// The value of the last Content-Type header (names compared without regard
// to case); "" when there is none.
std::string requestContentType(const mg_request_info* request_info);

enum class BodyRead { Ok, TooLong };
// The request body into out.
BodyRead readRequestBody(mg_connection* conn, const mg_request_info* request_info, std::string& out);

enum class FormRead { NotMultipart, TooLong, TooManyParts, Parsed };
// The multipart request reading: NotMultipart (no body read) when the
// content type does not begin with "multipart/form-data"; TooLong when the
// body is over the limit; TooManyParts (form left empty) when it holds more
// than kMaxMultipartParts parts; otherwise the parts of the body in form.
FormRead readMultipartRequest(mg_connection* conn, const mg_request_info* request_info, MultipartList& form);

// The answer to a body over the limit: 413 (the error page, its home link
// under prefix).
void show_too_long(mg_connection* conn, const std::string& prefix);

}  // namespace vimo4

#endif
