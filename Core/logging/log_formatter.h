// The form of every line in the log files: "[" + run + "] " + message.
#pragma once

#include <spdlog/formatter.h>

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

class VKOLogFormatter final : public spdlog::formatter {
  public:
    std::int64_t run = 0;

    std::string format_message(std::string_view message) const;

    void format(const spdlog::details::log_msg& msg, spdlog::memory_buf_t& dest) override;
    std::unique_ptr<spdlog::formatter> clone() const override;
};
