// A small model of its own for the entity-layer tests: a hierarchy with a
// sub-entity, to-one/to-many, many-to-many and one-to-one relationships,
// cascade and nullify rules, and relationships without an inverse (a book's
// sequel, a shelf's featured books).
#pragma once

#include <filesystem>
#include <memory>

#include "platform/entity/model.h"
#include "platform/entity/object.h"
#include "platform/entity/stack.h"

namespace kova_test {

class library_object : public platform::entity::object {
  public:
    int saves = 0;
    int deletions = 0;

  protected:
    void will_save(const platform::entity::key_set& keys) override { ++saves; }
    void prepare_for_deletion() override { ++deletions; }
};

// Version 2 adds an attribute with a default and a string to Book, and the
// entity Reader; version 3 changes the type of a shelf's rank to text.
inline std::shared_ptr<platform::entity::model> library_model(int version = 1) {
    using namespace platform::entity;
    auto m = std::make_shared<model>("Library", version);
    auto make = [] { return std::make_shared<library_object>(); };
    m->add(
        {"Shelf",
         "",
         1,
         {{"name", attribute_type::string, true},
          {"rank", version >= 3 ? attribute_type::string : attribute_type::int16}},
         {{"books", "Book", "shelf", true, delete_rule::cascade}, {"featured", "Book", "", true}},
         make});
    std::vector<attribute_description> book{
        {"title", attribute_type::string},
        {"gid", attribute_type::uint64, true},
        {"pages", attribute_type::int32, false, std::int64_t{100}},
        {"added", attribute_type::date}};
    if (version >= 2) {
        book.push_back({"stars", attribute_type::int16, false, std::int64_t{3}});
        book.push_back({"isbn", attribute_type::string});
    }
    m->add({"Book",
            "",
            2,
            book,
            {{"shelf", "Shelf", "books"},
             {"tags", "Tag", "books", true},
             {"card", "Card", "book"},
             {"sequel_of", "Book", ""}},
            make});
    m->add({"Ebook", "Book", 3, {{"url", attribute_type::string}}, {}, {}});
    m->add({"Tag",
            "",
            4,
            {{"label", attribute_type::string}},
            {{"books", "Book", "tags", true}},
            make});
    m->add({"Card", "", 5, {{"number", attribute_type::int64}}, {{"book", "Book", "card"}}, make});
    if (version >= 2) m->add({"Reader", "", 6, {{"nick", attribute_type::string}}, {}, make});
    m->finish();
    return m;
}

inline platform::entity::store_options library_options(const std::filesystem::path& file) {
    platform::entity::store_options o;
    o.file = file;
    o.pragmas = {{"journal_mode", "WAL"}};
    o.migrate_automatically = true;
    o.infer_mapping_automatically = true;
    return o;
}

}  // namespace kova_test
