#include "Core/logging/log_formatter.h"

#include <spdlog/details/log_msg.h>

std::string VKOLogFormatter::format_message(std::string_view message) const {
    return "[" + std::to_string(run) + "] " + std::string(message);
}

void VKOLogFormatter::format(const spdlog::details::log_msg& msg, spdlog::memory_buf_t& dest) {
    std::string line = format_message(std::string_view(msg.payload.data(), msg.payload.size()));
    dest.append(line.data(), line.data() + line.size());
    dest.push_back('\n');
}

std::unique_ptr<spdlog::formatter> VKOLogFormatter::clone() const {
    auto copy = std::make_unique<VKOLogFormatter>();
    copy->run = run;
    return copy;
}
