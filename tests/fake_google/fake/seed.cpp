#include "tests/fake_google/fake/seed.h"

#include <fstream>
#include <random>
#include <sstream>
#include <stdexcept>

#include <nlohmann/json.hpp>

#include "tests/fake_google/fake/state.h"
#include "tests/fake_google/fake/util.h"

#ifndef KOVA_FAKE_GOOGLE_FIXTURES
#error "KOVA_FAKE_GOOGLE_FIXTURES must name the fixture folder"
#endif

namespace fake_google {

namespace {

std::string read_file(const std::filesystem::path& path) {
    std::ifstream in(path, std::ios::binary);
    if (!in) throw std::runtime_error("cannot read fixture " + path.string());
    std::ostringstream out;
    out << in.rdbuf();
    return out.str();
}

std::string optional_file(const std::filesystem::path& dir, const nlohmann::json& j,
                          const char* key) {
    if (!j.contains(key)) return {};
    return read_file(dir / j[key].get<std::string>());
}

std::string label_id_for(const mailbox& box, const std::string& name) {
    for (const auto* label : box.labels()) {
        if (label->type == "system" && label->id == name) return label->id;
    }
    if (const auto* label = box.find_label_by_name(name)) return label->id;
    throw std::runtime_error("fixture names an unknown label: " + name);
}

void seed_account(fake_state& state, const std::filesystem::path& dir, const nlohmann::json& a) {
    account_info info;
    info.user_id = a.value("user_id", "");
    info.given_name = a.value("given_name", "");
    info.family_name = a.value("family_name", "");
    info.picture = optional_file(dir, a, "picture");
    auto& box = state.add_account(a.at("email").get<std::string>(), a.value("name", ""), info);

    for (const auto& label : a.value("labels", nlohmann::json::array())) box.create_label(label);
    for (const auto& m : a.value("messages", nlohmann::json::array())) {
        std::vector<std::string> labels;
        for (const auto& name : m.value("labels", nlohmann::json::array()))
            labels.push_back(label_id_for(box, name.get<std::string>()));
        std::optional<std::int64_t> date;
        if (m.contains("internalDate")) date = m["internalDate"].get<std::int64_t>();
        box.insert_message(read_file(dir / m.at("file").get<std::string>()), labels, date);
    }
    if (a.contains("signature")) box.send_as().front()["signature"] = a["signature"];
    for (auto entry : a.value("send_as", nlohmann::json::array())) {
        entry.emplace("displayName", "");
        entry.emplace("replyToAddress", "");
        entry.emplace("signature", "");
        entry.emplace("isPrimary", false);
        entry.emplace("isDefault", false);
        entry.emplace("treatAsAlias", true);
        entry.emplace("verificationStatus", "accepted");
        box.send_as().push_back(entry);
    }
    for (const auto& event : a.value("events", nlohmann::json::array()))
        box.events().push_back(event);
    for (const auto& c : a.value("contacts", nlohmann::json::array())) {
        fake_contact contact;
        contact.id = c.at("id").get<std::string>();
        contact.given_name = c.value("given_name", "");
        contact.family_name = c.value("family_name", "");
        contact.full_name = c.value("name", trim(contact.given_name + " " + contact.family_name));
        for (const auto& e : c.value("emails", nlohmann::json::array()))
            contact.emails.push_back(e.get<std::string>());
        contact.photo = optional_file(dir, c, "photo");
        box.contacts().push_back(std::move(contact));
    }
    if (a.contains("generate")) {
        const auto& g = a["generate"];
        generate_messages(box, g.at("count").get<std::size_t>(), g.value("seed", 1u),
                          g.value("start_ms", std::int64_t{1'700'000'000'000}));
    }
    box.expire_history();
}

}  // namespace

std::filesystem::path default_fixtures() {
    return KOVA_FAKE_GOOGLE_FIXTURES;
}

void seed_from_directory(fake_state& state, const std::filesystem::path& dir) {
    auto doc = nlohmann::json::parse(read_file(dir / "accounts.json"));
    for (const auto& a : doc.value("accounts", nlohmann::json::array()))
        seed_account(state, dir, a);
    for (const auto& avatar : doc.value("avatars", nlohmann::json::array()))
        state.add_avatar(avatar.at("email").get<std::string>(),
                         read_file(dir / avatar.at("image").get<std::string>()));
    if (doc.contains("icon_service")) {
        const auto& icons = doc["icon_service"];
        state.icons.header_name = icons.value("header", "");
        state.icons.user = icons.value("user", "");
        state.icons.password = icons.value("password", "");
        const auto domains = icons.value("domains", nlohmann::json::object());
        for (const auto& [domain, file] : domains.items())
            state.icons.images[to_lower(domain)] = read_file(dir / file.get<std::string>());
    }
}

void generate_messages(mailbox& box, std::size_t count, std::uint32_t seed, std::int64_t start_ms,
                       unsigned attachment_percent) {
    static const char* k_names[] = {"Ada Stone", "Ben Okafor",   "Chloe Marsh", "Dev Patel",
                                    "Eva Lind",  "Farid Haddad", "Grace Kim",   "Hugo Brandt"};
    static const char* k_topics[] = {"Quarterly report", "Lunch on Friday", "Build is red",
                                     "Invoice 2291",     "Trip photos",     "Design review",
                                     "Welcome aboard",   "Server migration"};
    std::mt19937 rng(seed);
    std::string user_label;
    for (const auto* label : box.labels()) {
        if (label->type == "user") {
            user_label = label->id;
            break;
        }
    }
    std::size_t made = 0;
    for (std::size_t t = 0; made < count; ++t) {
        const std::size_t in_thread = std::min<std::size_t>(1 + rng() % 4, count - made);
        std::string subject =
            std::string(k_topics[rng() % std::size(k_topics)]) + " #" + std::to_string(t);
        std::string previous;
        for (std::size_t k = 0; k < in_thread; ++k, ++made) {
            std::string name = k_names[rng() % std::size(k_names)];
            std::string local = to_lower(name.substr(0, name.find(' ')));
            std::string id =
                "gen-" + std::to_string(seed) + "-" + std::to_string(made) + "@fake.example";
            std::int64_t date = start_ms + static_cast<std::int64_t>(made) * 60'000;
            std::ostringstream raw;
            raw << "From: " << name << " <" << local << "@example.org>\r\n"
                << "To: " << box.name() << " <" << box.email() << ">\r\n"
                << "Subject: " << (k ? "Re: " : "") << subject << "\r\n"
                << "Message-ID: <" << id << ">\r\n";
            if (!previous.empty())
                raw << "In-Reply-To: <" << previous << ">\r\nReferences: <" << previous << ">\r\n";
            std::ostringstream text;
            text << "Message " << made << " about " << subject << ".\r\n";
            if (attachment_percent > 0 && rng() % 100 < attachment_percent) {
                bool picture = rng() % 5 == 0;
                raw << "MIME-Version: 1.0\r\nContent-Type: multipart/mixed; "
                       "boundary=\"gen\"\r\n\r\n"
                    << "--gen\r\nContent-Type: text/plain; charset=utf-8\r\n\r\n"
                    << text.str() << "--gen\r\nContent-Type: text/html; charset=utf-8\r\n\r\n<p>"
                    << text.str() << "</p>\r\n";
                if (picture)
                    raw << "--gen\r\nContent-Type: image/png\r\nContent-ID: <pic" << made
                        << "@fake>\r\nContent-Disposition: inline; filename=\"pic.png\"\r\n"
                        << "Content-Transfer-Encoding: base64\r\n\r\niVBORw0KGgoAAAANSUhEUg==\r\n";
                raw << "--gen\r\nContent-Type: application/pdf; name=\"report-" << made
                    << ".pdf\"\r\nContent-Disposition: attachment; filename=\"report-" << made
                    << ".pdf\"\r\nContent-Transfer-Encoding: base64\r\n\r\n";
                for (int line = 0; line < 20; ++line)
                    raw << "JVBERi0xLjQKJcfsj6IKNSAwIG9iago8PC9MZW5ndGggNiAwIFIvRmlsdGVy\r\n";
                raw << "--gen--\r\n";
            } else {
                raw << "MIME-Version: 1.0\r\nContent-Type: text/plain; charset=utf-8\r\n\r\n"
                    << text.str();
            }
            std::vector<std::string> labels = {"INBOX"};
            if (rng() % 3 == 0) labels.push_back("UNREAD");
            if (rng() % 10 == 0) labels.push_back("STARRED");
            if (!user_label.empty() && rng() % 5 == 0) labels.push_back(user_label);
            box.insert_message(raw.str(), labels, date);
            previous = id;
        }
    }
}

}  // namespace fake_google
