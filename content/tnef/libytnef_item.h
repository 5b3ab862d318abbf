// The file items of a winmail.dat (TNEF) attachment: attached files, and the
// contacts, tasks and appointments it carries, written as vCard and
// iCalendar text. Items are valid while the LibytnefHelper that made them
// lives.
#pragma once

#include <cstdint>
#include <string>

class LibytnefItem {
  public:
    virtual ~LibytnefItem() = default;
    virtual std::string fileName() const = 0;
    virtual std::int64_t fileSize() const = 0;
    virtual std::string fileSizeAsString() const = 0;
    virtual std::string fileData() const = 0;
};

// The size text of file lists: "1022 bytes", "1.0 KB", "3.4 MB", "1.2 GB".
std::string libytnef_size_text(std::int64_t bytes);
