// PLACEHOLDER: replaced by the implementation of this topic.
#include "base/http.h"
namespace vt {
void HttpRequest::setHeader(const std::string& n, const std::string& v) { headers.emplace_back(n, v); }
std::string HttpRequest::header(const std::string&) const { return {}; }
bool HttpRequest::hasHeader(const std::string&) const { return false; }
std::string HttpResponse::header(const std::string&) const { return {}; }
CurlHttpClient::CurlHttpClient() = default;
HttpResponse CurlHttpClient::send(const HttpRequest&) { HttpResponse r; r.error = "not available"; return r; }
}  // namespace vt
