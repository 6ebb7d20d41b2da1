// A management-server stand-in answering by command word: a first reply per command, and a
// job-status reply per job id. Replies not set answer with an empty object.
#pragma once

#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "ombrix/ombrix.h"
#include "test_server.h"

namespace ombrix::testing {

// The error text of a sync or async result, empty on success.
template <class R>
std::string Err(const R& r) {
  if constexpr (requires { r.error->Message(); }) {
    return r.error ? r.error->Message() : std::string();
  } else {
    return r ? std::string() : r.error().Message();
  }
}

struct CommandFixture {
  // The handler's state comes before the server, so that its thread stops before the state goes.
  std::mutex mu;  // guards replies, jobs
  std::map<std::string, Reply> replies;   // by command word
  std::map<std::string, std::string> jobs;  // by job id: the job-status object
  TestServer server;
  std::unique_ptr<OmbrixClient> client;

  explicit CommandFixture(bool async = true) {
    client = newClient(server.URL(), "k", "test-secret", async, true,
                       {WithClock(std::make_shared<FakeClock>())});
    server.OnRequest([this](const Request& r) {
      std::lock_guard<std::mutex> l(mu);
      if (r.Command() == "queryAsyncJobResult") {
        auto it = jobs.find(r.Param("jobid"));
        std::string body = it == jobs.end() ? R"({"jobstatus":0})" : it->second;
        return Reply{200, R"({"queryasyncjobresultresponse":)" + body + "}"};
      }
      auto it = replies.find(r.Command());
      if (it == replies.end()) return Reply{200, "{\"" + ToLowerASCII(r.Command()) + "response\":{}}"};
      return it->second;
    });
  }
  // `word` answers with `inner` under its response key.
  void On(const std::string& word, const std::string& inner) {
    std::lock_guard<std::mutex> l(mu);
    replies[word] = Reply{200, "{\"" + ToLowerASCII(word) + "response\":" + inner + "}"};
  }
  // `word` answers with a server error.
  void Fail(const std::string& word, int status, int code, const std::string& text) {
    std::lock_guard<std::mutex> l(mu);
    replies[word] = Reply{status, "{\"" + ToLowerASCII(word) + "response\":{\"errorcode\":" + std::to_string(status) +
                                      ",\"oxerrorcode\":" + std::to_string(code) + ",\"errortext\":\"" + text + "\"}}"};
  }
  // Job `id` has finished with `result`.
  void Done(const std::string& id, const std::string& result) {
    std::lock_guard<std::mutex> l(mu);
    jobs[id] = R"({"jobid":")" + id + R"(","jobstatus":1,"jobresult":)" + result + "}";
  }
  // Job `id` has failed with an error result.
  void Failed(const std::string& id, int code, const std::string& text) {
    std::lock_guard<std::mutex> l(mu);
    jobs[id] = R"({"jobid":")" + id + R"(","jobstatus":2,"jobresulttype":"object","jobresult":{"errorcode":530,"oxerrorcode":)" +
               std::to_string(code) + R"(,"errortext":")" + text + "\"}}";
  }
  // The requests of command `word`, in order.
  std::vector<Request> Sent(const std::string& word) const {
    std::vector<Request> out;
    for (auto& r : server.Requests()) {
      if (r.Command() == word) out.push_back(r);
    }
    return out;
  }
  // The parameters of `r` without those every request carries.
  static std::map<std::string, std::string> Params(const Request& r) {
    std::map<std::string, std::string> out;
    for (const auto& [k, v] : r.params) {
      if (k != "apiKey" && k != "command" && k != "response" && k != "signature" && k != "signatureVersion" &&
          k != "expires") {
        out[k] = v;
      }
    }
    return out;
  }
};

}  // namespace ombrix::testing
