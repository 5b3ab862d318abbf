// A shared library the program opens after its start, on first use, instead
// of naming it to the loader: what the main window's first frame does not
// need should not be mapped and bound before it.
#pragma once

#include <string>

namespace platform {

class late_library {
  public:
    // Opens the library by its full path, from any thread. It is never
    // closed: its GObject types and threads live as long as the process.
    explicit late_library(const char* path);

    bool is_open() const { return module_ != nullptr; }
    // The loader's reason when it is not open.
    const std::string& failure() const { return failure_; }
    // The address of `name` in the library or in what it brings; null when
    // missing.
    void* symbol(const char* name) const;
    // Points `function` at `name` in the library; false when missing.
    template <class F>
    bool find(const char* name, F*& function) const {
        function = reinterpret_cast<F*>(symbol(name));
        return function != nullptr;
    }

  private:
    void* module_ = nullptr;
    std::string failure_;
};

}  // namespace platform
