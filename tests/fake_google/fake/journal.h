// Every request the fake received, in arrival order, each part of a batch as
// an entry of its own, so tests can check what a client sent.
#pragma once

#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "tests/fake_google/fake/http_types.h"

namespace fake_google {

struct journal_entry {
    std::string method;
    std::string path;
    std::string query;
    header_list headers;
    std::string body;
    bool batch_part = false;
    std::string content_id;  // of a batch part, without angle brackets
    int batch_index = -1;    // 0-based position inside its batch
    int status = 0;          // what the fake answered (0 when the connection was dropped)

    std::optional<std::string> header(std::string_view name) const;
    std::vector<std::string> params(std::string_view name) const;
};

class request_journal {
  public:
    // Returns the index of the new entry, to fill in its status later.
    std::size_t add(journal_entry entry);
    void set_status(std::size_t index, int status);
    std::vector<journal_entry> entries() const;
    // The entries whose path equals path (or all when empty).
    std::vector<journal_entry> find(const std::string& method, const std::string& path) const;
    void clear();

  private:
    mutable std::mutex mutex_;
    std::vector<journal_entry> entries_;
};

}  // namespace fake_google
