// Failures a test arranges: a status, a delay or a dropped connection for the
// requests of a route, either as whole requests or as parts of a batch.
#pragma once

#include <chrono>
#include <mutex>
#include <optional>
#include <regex>
#include <string>
#include <vector>

#include "tests/fake_google/fake/http_types.h"

namespace fake_google {

enum class failure_scope { any, request, batch_part };

struct failure_rule {
    std::string method;        // empty: any method
    std::string path_pattern;  // ECMAScript regex matched against the whole path
    int status = 0;            // 0: answer normally (after the delay)
    // With a status: the request is carried out first and its answer then
    // replaced by the failure, as when an answer is lost after the work.
    bool carry_out = false;
    std::chrono::milliseconds delay{0};
    bool drop = false;  // close the connection without an answer
    int times = 1;      // how many matching requests it hits; -1 for all
    int skip = 0;       // matching requests it lets through before the first hit
    failure_scope scope = failure_scope::any;
    // For a batch part: only the part with this Content-ID (without brackets).
    std::string content_id;
    header_list headers;  // added to the failure answer, e.g. Retry-After
};

class failure_injector {
  public:
    void add(failure_rule rule);
    void clear();
    // The rule that hits this request, used up by one; none when no rule does.
    std::optional<failure_rule> take(const std::string& method, const std::string& path,
                                     bool batch_part, const std::string& content_id);

  private:
    struct entry {
        failure_rule rule;
        std::regex pattern;
    };
    std::mutex mutex_;
    std::vector<entry> rules_;
};

}  // namespace fake_google
