// PLACEHOLDER: replaced by the implementation of this topic.
#include "shell/server_post.h"

#include "app.h"

namespace vt {

std::string serverBaseURL(const std::string& s) { return s; }
PostReply postJSON(App&, const std::string&, const std::map<std::string, std::string>&) { PostReply r; r.error = "not available"; return r; }

}  // namespace vt
