#include "platform/text/rtf_text.h"

#include <glib.h>

#include <array>
#include <cctype>
#include <cstdlib>
#include <memory>
#include <string>
#include <vector>

#include "platform/text/legacy_encoding.h"

namespace platform::text {
namespace {

constexpr std::array skipped_destinations = {"fonttbl",
                                             "colortbl",
                                             "stylesheet",
                                             "info",
                                             "pict",
                                             "object",
                                             "header",
                                             "headerl",
                                             "headerr",
                                             "headerf",
                                             "footer",
                                             "footerl",
                                             "footerr",
                                             "footerf",
                                             "footnote",
                                             "listtable",
                                             "listoverridetable",
                                             "revtbl",
                                             "rsidtbl",
                                             "generator",
                                             "xmlnstbl",
                                             "themedata",
                                             "colorschememapping",
                                             "datastore",
                                             "latentstyles",
                                             "pgdsctbl",
                                             "filetbl",
                                             "fldinst",
                                             "nonshppict",
                                             "shpinst",
                                             "bkmkstart",
                                             "bkmkend",
                                             "mmathPr",
                                             "template",
                                             "private"};

struct group_state {
    bool skip = false;
    int unicode_skip = 1;
};

class reader {
  public:
    explicit reader(std::string_view rtf) : in_(rtf) {}

    std::string run() {
        groups_.push_back({});
        while (pos_ < in_.size()) {
            char c = in_[pos_++];
            if (c == '{') {
                flush_bytes();
                groups_.push_back(groups_.back());
                group_start_ = true;
                continue;
            }
            if (c == '}') {
                flush_bytes();
                if (groups_.size() > 1) groups_.pop_back();
                group_start_ = false;
                continue;
            }
            if (c == '\\') {
                control();
                continue;
            }
            group_start_ = false;
            if (c == '\r' || c == '\n') continue;
            text_byte(static_cast<unsigned char>(c));
        }
        flush_bytes();
        return std::move(out_);
    }

  private:
    bool skipping() const { return groups_.back().skip; }

    // Characters still to drop after a \u escape: its ANSI stand-in.
    bool consume_unicode_fallback() {
        if (pending_skip_ == 0) return false;
        --pending_skip_;
        return true;
    }

    void text_byte(unsigned char c) {
        if (consume_unicode_fallback() || skipping()) return;
        if (c < 0x80) {
            flush_bytes();
            emit(c);
        } else {
            bytes_.push_back(static_cast<char>(c));
        }
    }

    void emit(char32_t cp) {
        if (skipping()) return;
        if (high_surrogate_) {
            char32_t high = high_surrogate_;
            high_surrogate_ = 0;
            if (cp >= 0xDC00 && cp <= 0xDFFF) {
                append_utf8(out_, 0x10000 + ((high - 0xD800) << 10) + (cp - 0xDC00));
                return;
            }
            append_utf8(out_, 0xFFFD);
        }
        if (cp >= 0xD800 && cp <= 0xDBFF) {
            high_surrogate_ = cp;
            return;
        }
        append_utf8(out_, cp);
    }

    // Bytes of \'hh escapes and 8-bit text are decoded together, so that
    // multi-byte code pages keep their sequences.
    void flush_bytes() {
        if (bytes_.empty()) return;
        std::string decoded;
        if (code_page_ != 1252 && code_page_ > 0) {
            std::string charset = "CP" + std::to_string(code_page_);
            gsize written = 0;
            gchar* converted = g_convert(bytes_.data(), static_cast<gssize>(bytes_.size()), "UTF-8",
                                         charset.c_str(), nullptr, &written, nullptr);
            if (converted) {
                decoded.assign(converted, written);
                g_free(converted);
            }
        }
        if (decoded.empty()) decoded = windows1252_to_utf8(bytes_);
        bytes_.clear();
        if (!skipping()) out_ += decoded;
    }

    void control() {
        if (pos_ >= in_.size()) return;
        char c = in_[pos_];
        if (!std::isalpha(static_cast<unsigned char>(c))) {
            ++pos_;
            control_symbol(c);
            return;
        }
        std::size_t start = pos_;
        while (pos_ < in_.size() && std::isalpha(static_cast<unsigned char>(in_[pos_]))) ++pos_;
        std::string word(in_.substr(start, pos_ - start));
        bool has_param = false;
        long param = 0;
        std::size_t num_start = pos_;
        if (pos_ < in_.size() &&
            (in_[pos_] == '-' || std::isdigit(static_cast<unsigned char>(in_[pos_])))) {
            ++pos_;
            while (pos_ < in_.size() && std::isdigit(static_cast<unsigned char>(in_[pos_])) &&
                   pos_ - num_start < 11)
                ++pos_;
            std::string digits(in_.substr(num_start, pos_ - num_start));
            if (digits != "-") {
                has_param = true;
                param = std::strtol(digits.c_str(), nullptr, 10);
            }
        }
        if (pos_ < in_.size() && in_[pos_] == ' ') ++pos_;
        control_word(word, has_param, param);
    }

    void control_symbol(char c) {
        bool at_start = group_start_;
        group_start_ = false;
        switch (c) {
            case '\'': {
                if (pos_ + 2 > in_.size()) return;
                char hex[3] = {in_[pos_], in_[pos_ + 1], 0};
                pos_ += 2;
                char* end = nullptr;
                long value = std::strtol(hex, &end, 16);
                if (end != hex + 2) return;
                text_byte(static_cast<unsigned char>(value));
                return;
            }
            case '*':
                if (at_start) groups_.back().skip = true;
                return;
            case '\\':
            case '{':
            case '}':
                text_byte(static_cast<unsigned char>(c));
                return;
            case '~':
                symbol(0x00A0);
                return;
            case '_':
                symbol(0x2011);
                return;
            case '\n':
            case '\r':
                symbol('\n');
                return;
            default:
                return;
        }
    }

    void symbol(char32_t cp) {
        if (consume_unicode_fallback()) return;
        flush_bytes();
        emit(cp);
    }

    void control_word(const std::string& word, bool has_param, long param) {
        bool at_start = group_start_;
        group_start_ = false;
        if (at_start) {
            for (auto name : skipped_destinations)
                if (word == name) {
                    groups_.back().skip = true;
                    return;
                }
        }
        if (word == "ansicpg" && has_param) {
            flush_bytes();
            code_page_ = static_cast<int>(param);
        } else if (word == "uc" && has_param) {
            groups_.back().unicode_skip = param < 0 ? 0 : static_cast<int>(std::min(param, 8L));
        } else if (word == "u" && has_param) {
            flush_bytes();
            long value = param < 0 ? param + 65536 : param;
            if (!skipping()) emit(static_cast<char32_t>(value & 0xFFFF));
            pending_skip_ = groups_.back().unicode_skip;
        } else if (word == "par" || word == "line" || word == "sect" || word == "page" ||
                   word == "row") {
            symbol('\n');
        } else if (word == "tab" || word == "cell") {
            symbol('\t');
        } else if (word == "emdash") {
            symbol(0x2014);
        } else if (word == "endash") {
            symbol(0x2013);
        } else if (word == "bullet") {
            symbol(0x2022);
        } else if (word == "lquote") {
            symbol(0x2018);
        } else if (word == "rquote") {
            symbol(0x2019);
        } else if (word == "ldblquote") {
            symbol(0x201C);
        } else if (word == "rdblquote") {
            symbol(0x201D);
        } else if (word == "emspace" || word == "enspace" || word == "qmspace") {
            symbol(' ');
        } else {
            // Formatting words have no text, but they count as one character
            // of a \u escape's stand-in.
            consume_unicode_fallback();
        }
    }

    std::string_view in_;
    std::size_t pos_ = 0;
    std::vector<group_state> groups_;
    bool group_start_ = false;
    int code_page_ = 1252;
    int pending_skip_ = 0;
    char32_t high_surrogate_ = 0;
    std::string bytes_;
    std::string out_;
};

}  // namespace

std::optional<std::string> rtf_to_plain_text(std::string_view rtf) {
    std::size_t start = 0;
    while (start < rtf.size() && std::isspace(static_cast<unsigned char>(rtf[start]))) ++start;
    if (rtf.substr(start, 5) != "{\\rtf") return std::nullopt;
    return reader(rtf.substr(start)).run();
}

}  // namespace platform::text
