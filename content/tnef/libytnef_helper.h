// LibytnefHelper reads one TNEF file with libytnef: sender, subject, date,
// the body (plain text from compressed RTF, or HTML) and its file items.
// It parses when created and is only read afterwards; it owns the parsed
// structure that its items point into.
#pragma once

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "content/tnef/libytnef_item.h"

// One attached file; `attachment` is the library's attachment record.
class LibytnefFileItem : public LibytnefItem {
  public:
    LibytnefFileItem(const void* attachment, std::string file_name, std::int32_t size);

    std::string fileName() const override { return name; }
    std::int64_t fileSize() const override;
    std::string fileSizeAsString() const override;
    std::string fileData() const override;

    std::int32_t numBytes = 0;
    std::string name;
    const void* attachment = nullptr;
};

class LibytnefHelper {
  public:
    using date_type = std::chrono::system_clock::time_point;

    // A reader that has parsed the file; check parseResult.
    static std::unique_ptr<LibytnefHelper> initWithFile(const std::filesystem::path& file);

    LibytnefHelper(const LibytnefHelper&) = delete;
    LibytnefHelper& operator=(const LibytnefHelper&) = delete;
    ~LibytnefHelper();

    std::int32_t parseResult = 0;
    std::optional<std::string> from;
    std::optional<std::string> subject;
    std::optional<date_type> date;
    std::optional<std::string> body;  // plain text of the RTF body
    std::optional<std::string> bodyHTML;
    bool bodyIsHTML = false;
    std::vector<std::unique_ptr<LibytnefItem>> fileItems;

  private:
    struct state;
    LibytnefHelper();
    void parse();

    std::string cStringPath;
    std::unique_ptr<state> state_;
};
