// The help request: a screenshot uploaded with the machine's context, then the help form.
#pragma once

#include <map>
#include <string>

#include "base/json.h"

namespace vt {
struct App;

// Takes a screenshot into a new private temporary directory. Returns the file's path, or empty
// when there is none (nothing is left behind then).
std::string captureScreenshotToTemp(App& app);
// Removes a file made by captureScreenshotToTemp and its private directory; failures ignored.
void removeScreenshot(const std::string& path);

struct MultipartReply {
  json::Json object = json::Json::object();
  std::string error;  // empty on success
  bool ok() const { return error.empty(); }
};

// POSTs the fields (and the file, when filePath is not empty, under fileField) as
// multipart/form-data to the server URL + path (60 s) and returns the reply's JSON object.
MultipartReply postMultipart(App& app, const std::string& path,
                             const std::map<std::string, std::string>& fields, const std::string& filePath,
                             const std::string& fileField);

void doRequestHelp(App& app);

}  // namespace vt
