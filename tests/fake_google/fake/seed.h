// Fills the fake from the fixture folder (accounts.json naming accounts,
// labels, .eml messages, send-as entries, events, contacts, avatars, icons)
// and makes large synthetic mailboxes for benchmarks.
#pragma once

#include <cstddef>
#include <cstdint>
#include <filesystem>

namespace fake_google {

class fake_state;
class mailbox;

// The fixture folder of the source tree.
std::filesystem::path default_fixtures();

// Loads dir/accounts.json; throws std::runtime_error naming what is wrong.
// History starts after the seed: the seeded messages leave no records.
void seed_from_directory(fake_state& state, const std::filesystem::path& dir);

// Adds count messages in threads of one to four, newest at start_ms plus
// count minutes, with a mix of INBOX, UNREAD, STARRED and the account's first
// user label. The same seed gives the same mailbox. About attachment_percent
// of the messages are multipart with a PDF file attached (listed by Gmail
// with an attachment id), one in five of those also with an inline picture.
void generate_messages(mailbox& box, std::size_t count, std::uint32_t seed, std::int64_t start_ms,
                       unsigned attachment_percent = 0);

}  // namespace fake_google
