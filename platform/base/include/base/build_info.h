// The release version, source revision and build date of this build, the same in every program:
// the start-up log line, --version, the User-Agent of every API client and the image tag.
#pragma once

#include <string>
#include <string_view>

namespace base::build {

extern const char kVersion[];    // "v0.1.0"
extern const char kGitCommit[];  // short revision, "unknown" outside a git checkout
extern const char kDate[];       // the revision's commit time, ISO 8601 with a numeric zone

// "linux/amd64": the operating system and the processor architecture in Go's words.
std::string Platform();
// "<program>/<version> (<platform>) ombrix/<commit>".
std::string UserAgent(std::string_view program);
// "<program> <version> (commit <commit>, built <date>, <platform>)".
std::string Summary(std::string_view program);

}  // namespace base::build
