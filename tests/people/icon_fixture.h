// The people fixture with an icons folder, pictures made to measure, the
// VKOIcon rows of the temporary store, and sources that answer as told.
#pragma once

#include <atomic>
#include <filesystem>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "people/icon_fetch.h"
#include "people/icon_lookup.h"
#include "people/person_module_icon.h"
#include "platform/foundation/file_system.h"
#include "platform/image/image_decoder.h"
#include "store/model/icon.h"
#include "tests/people/people_fixture.h"
#include "tests/support/fresh_folder.h"

namespace kova_test {

// A source that answers with a record of its type holding `image`, counting
// its runs in `runs`.
class fake_icon_module : public VKOOperation<VKOIconFetch> {
  public:
    icon_module_type type = icon_module_type::icon_contacts;
    VKOImagePtr image;
    // Shared with the fixture, so the runs of the modules built by the factory land in one list,
    // in the order they started.
    std::shared_ptr<std::vector<std::string>> runs;
    // When set, the module does not end by itself.
    bool hang = false;
    // Logs the run before the hang check, so a hanging module still shows up in the list and a
    // test can wait for that entry to know it has started.
    void execute() override {
        if (runs) runs->push_back(std::string(::raw_value(type)));
        if (hang) return;
        VKOIconFetch record;
        record.mail = mail;
        record.image = image;
        record.icon_type = type;
        // A null image still makes a valid record: the source has looked and has no picture, which
        // is not the same as ending with an error.
        record.valid = true;
        finish(std::move(record), nullptr);
    }
    std::string mail;
};

class IconTest : public PeopleTest {
  protected:
    void SetUp() override {
        PeopleTest::SetUp();
        icons = fresh_folder("icons");
        for (const char* name : {"Contact", "Gravatar", "Gmail", "Storage", "Person"})
            std::filesystem::create_directories(icons / name);
        person_icons->set_path((icons / "Person").string());
        runs = std::make_shared<std::vector<std::string>>();
    }
    void TearDown() override {
        // The factory is static and would outlive the test, so an empty function replaces it
        // before the next one starts.
        VKOIconFetchModuleOperation::set_module_factory({});
        PeopleTest::TearDown();
    }

    // `px` by `py` pixels of one colour at `scale` pixels a point.
    static VKOImagePtr picture(int px, int py, std::uint32_t argb = 0xFF3366CCu,
                               double scale = 1.0) {
        // The size is passed in points, so pixels are divided by the scale: 64 pixels at scale 2.0
        // become 32 points.
        return platform::image::filled({px / scale, py / scale}, scale, argb);
    }

    static void write_png(const std::filesystem::path& file, const VKOImagePtr& image) {
        std::filesystem::create_directories(file.parent_path());
        auto png = platform::encode_png(*image);
        platform::write_file_atomically(
            file, std::string_view(reinterpret_cast<const char*>(png->data()), png->size()));
    }

    // Installs sources answering with these pictures (null: no picture), in order.
    void use_modules(std::vector<std::pair<icon_module_type, VKOImagePtr>> answers,
                     bool hang_first = false) {
        // The lambda copies the answers and the shared list instead of capturing the fixture, and
        // builds new modules on each call, so two fetches do not share one.
        VKOIconFetchModuleOperation::set_module_factory(
            [answers, runs = runs, hang_first](const VKOIconShadow& shadow) {
                VKOOperationList out;
                for (const auto& [type, image] : answers) {
                    auto m = std::make_shared<fake_icon_module>();
                    m->type = type;
                    m->image = image;
                    m->mail = shadow.mail;
                    m->runs = runs;
                    // The list is empty only while the first module is being built, so hang_first
                    // affects that one alone.
                    m->hang = hang_first && out.empty();
                    out.push_back(m);
                }
                return out;
            });
    }

    // Writes every flag, so arguments left out set the stored ones back to 0. An existing row is
    // reused, which lets a test call this repeatedly for one address without making a duplicate.
    void set_row(const std::string& mail, std::int16_t fetched, std::int16_t contact = 0,
                 std::int16_t gmail = 0, std::int16_t gravatar = 0, std::int16_t storage = 0) {
        write([&](platform::entity::transaction& tx) {
            auto row = tx.fetch_one<VKOIcon>(platform::entity::key("mail") == mail);
            if (!row) row = tx.insert<VKOIcon>();
            row->set_mail(mail);
            row->set_fetched(fetched);
            row->set_contact(contact);
            row->set_gmail(gmail);
            row->set_gravatar(gravatar);
            row->set_storage(storage);
        });
    }

    std::shared_ptr<VKOIcon> row(const std::string& mail) {
        std::shared_ptr<VKOIcon> out;
        write([&](platform::entity::transaction& tx) {
            out = tx.fetch_one<VKOIcon>(platform::entity::key("mail") == mail);
        });
        return out;
    }

    // Passes the address on untouched, so tests can ask with odd case or spaces. An empty name
    // still counts as given; a test of a missing name has to reset user_name itself.
    VKOGetIconInfo request(const std::string& mail, const std::string& name = "", bool bw = false) {
        VKOGetIconInfo info;
        info.mail = mail;
        info.user_name = name;
        info.icon_path = icons.string();
        info.icon_extension = "png";
        info.person_module = person_icons;
        info.gmail_path = (icons / "Gmail").string();
        info.bw = bw;
        return info;
    }

    VKOGetIconResult look_up(const VKOGetIconInfo& info) {
        auto op = std::make_shared<VKOIconGetOperation>();
        op->icon_info = info;
        run(op);
        // The message is evaluated only when the check fails, which is when there is an error to
        // dereference.
        EXPECT_FALSE(op->error()) << op->error()->localized_description();
        return op->typed_result().value_or(VKOGetIconResult{});
    }

    std::shared_ptr<VKOIconFetchOperation> fetch_op(const std::string& mail) {
        auto op = std::make_shared<VKOIconFetchOperation>();
        op->icon_path = icons.string();
        op->icon_extension = "png";
        op->icon_size = 32.0;
        op->force_mail = mail;
        return op;
    }

    std::filesystem::path icons;
    std::shared_ptr<VKOPersonModuleIcon> person_icons = std::make_shared<VKOPersonModuleIcon>();
    std::shared_ptr<std::vector<std::string>> runs;
};

}  // namespace kova_test
