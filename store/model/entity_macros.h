// Accessor macros for the entity classes: one typed getter and setter per
// attribute, named as the model names the key (`mail()`, `set_mail()`), and
// relationship accessors that hand out the entity classes. A key's column or
// relationship is looked up once per class.
#pragma once

#include <array>
#include <atomic>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "platform/entity/object.h"

const platform::entity::model& kova_model();

// Ties a class to the model entity of the same name, so the two must be spelled alike. The lookup
// runs once and its reference is kept. The macro leaves the access level at `public`, which is why
// the accessors after it need no label. A subclass without this line would inherit its parent's
// `entity_description()` and so describe the wrong entity.
#define VKO_ENTITY(Class)                                                \
  public:                                                                \
    static constexpr const char* entity_name = #Class;                   \
    static const ::platform::entity::entity_info& entity_description() { \
        static const auto& e = kova_model().entity(#Class);              \
        return e;                                                        \
    }

namespace vko_detail {
// Columns of one key per table: the abstract base's attributes live in every
// table, at a different position in each.
struct column_cache {
    // One slot per table index, with -1 for a column not looked up yet. A table with an index of
    // 64 or more still works, but is looked up at each call.
    std::array<std::atomic<int>, 64> slots;
    // The slots must not start at zero, because `cached_column` accepts 0 as a real column number.
    column_cache() {
        for (auto& s : slots) s.store(-1, std::memory_order_relaxed);
    }
};
inline int cached_column(const ::platform::entity::object& o, const char* key,
                         column_cache& cache) {
    // The cast to an unsigned type lets the single bounds check below catch a negative index as
    // well.
    auto index = static_cast<std::size_t>(o.entity().table->index);
    if (index >= cache.slots.size()) return o.entity().attribute_column(key);
    // Relaxed order is enough: the slot holds a lone number that no other data depends on, and
    // threads that race here find the same column for the same key and table, so at worst the
    // lookup is repeated.
    int c = cache.slots[index].load(std::memory_order_relaxed);
    if (c < 0) {
        c = o.entity().attribute_column(key);
        cache.slots[index].store(c, std::memory_order_relaxed);
    }
    return c;
}
}  // namespace vko_detail

// The static cache belongs to the class that declares the key and is shared by its subclasses.
// `zguid_column()` exists once in `VKOBase`, for example, yet an object in table 2 uses slot 2 and
// one in table 5 uses slot 5, so each gets the position valid for its own table.
#define VKO_COLUMN(key)                                         \
    int key##_column() const {                                  \
        static ::vko_detail::column_cache cache;                \
        return ::vko_detail::cached_column(*this, #key, cache); \
    }

// The getter returns a bare number, so a caller cannot tell a null column from whatever number
// `get_int` gives for it. The cast narrows without a check: 70000 read through a 16-bit key comes
// out as 4464, so `T` must be wide enough for what is stored. The helpers are called by their full
// names here and in the macros below, so a key with the same name as a helper cannot hide it.
#define VKO_INT(T, key)                                                             \
    T key() const {                                                                 \
        return static_cast<T>(::platform::entity::object::get_int(key##_column())); \
    }                                                                               \
    void set_##key(T v) {                                                           \
        ::platform::entity::object::set_int(key##_column(), v);                     \
    }                                                                               \
    VKO_COLUMN(key)

// Any number other than 0 reads as true, while the setter stores only 1 or 0.
#define VKO_BOOL(key)                                                    \
    bool key() const {                                                   \
        return ::platform::entity::object::get_int(key##_column()) != 0; \
    }                                                                    \
    void set_##key(bool v) {                                             \
        ::platform::entity::object::set_int(key##_column(), v ? 1 : 0);  \
    }                                                                    \
    VKO_COLUMN(key)

// A plain string converts to the optional parameter, so callers can pass either a text or nullopt
// to the same setter.
#define VKO_STRING(key)                                                \
    std::optional<std::string> key() const {                           \
        return ::platform::entity::object::get_string(key##_column()); \
    }                                                                  \
    void set_##key(const std::optional<std::string>& v) {              \
        ::platform::entity::object::set_string(key##_column(), v);     \
    }                                                                  \
    VKO_COLUMN(key)

#define VKO_DATE(key)                                                  \
    std::optional<::platform::entity::date> key() const {              \
        return ::platform::entity::object::get_date(key##_column());   \
    }                                                                  \
    void set_##key(const std::optional<::platform::entity::date>& v) { \
        ::platform::entity::object::set_date(key##_column(), v);       \
    }                                                                  \
    VKO_COLUMN(key)

#define VKO_DATA(key)                                                  \
    std::optional<::platform::entity::blob> key() const {              \
        return ::platform::entity::object::get_data(key##_column());   \
    }                                                                  \
    void set_##key(const std::optional<::platform::entity::blob>& v) { \
        ::platform::entity::object::set_data(key##_column(), v);       \
    }                                                                  \
    VKO_COLUMN(key)

// Gmail's unsigned 64-bit ids and history ids.
#define VKO_U64(key)                                                \
    std::optional<std::uint64_t> key() const {                      \
        return ::platform::entity::object::get_u64(key##_column()); \
    }                                                               \
    void set_##key(const std::optional<std::uint64_t>& v) {         \
        ::platform::entity::object::set_u64(key##_column(), v);     \
    }                                                               \
    VKO_COLUMN(key)

// Needs `VKO_ENTITY` in the same class, since the key is looked up in that class's entity. One
// static reference is enough, without the per-table slots columns need, because it is the
// declaring class's own description and does not depend on the object.
#define VKO_RELATIONSHIP(key)                                                  \
    static const ::platform::entity::relationship_info& key##_relationship() { \
        static const auto& r = entity_description().relationship(#key);        \
        return r;                                                              \
    }

// `X` defaults to the declared class, but a caller may ask for a subclass, as in
// `message<VKOLocalMessage>()`. The cast is not checked at run time, so the object must really be
// of that class. Being templates, the accessors compile with `T` only forward declared. The
// `nullptr_t` overload is needed because `X` cannot be deduced from a bare `nullptr`.
#define VKO_TO_ONE(T, key)                                                       \
    template <class X = T>                                                       \
    std::shared_ptr<X> key() const {                                             \
        return std::static_pointer_cast<X>(                                      \
            ::platform::entity::object::get_relation(key##_relationship()));     \
    }                                                                            \
    template <class X>                                                           \
    void set_##key(const std::shared_ptr<X>& v) {                                \
        ::platform::entity::object::set_relation(key##_relationship(), v);       \
    }                                                                            \
    void set_##key(std::nullptr_t) {                                             \
        ::platform::entity::object::set_relation(key##_relationship(), nullptr); \
    }                                                                            \
    VKO_RELATIONSHIP(key)

// The getter builds a new vector on each call, so keep the result when looping, and change the
// relationship through `add_` and `remove_`: editing the vector does not touch it. The unchecked
// cast and the late use of `T` work as in `VKO_TO_ONE`.
#define VKO_TO_MANY(T, key)                                                          \
    template <class X = T>                                                           \
    std::vector<std::shared_ptr<X>> key() const {                                    \
        auto rows = ::platform::entity::object::get_relations(key##_relationship()); \
        std::vector<std::shared_ptr<X>> out;                                         \
        out.reserve(rows.size());                                                    \
        for (auto& r : rows) out.push_back(std::static_pointer_cast<X>(r));          \
        return out;                                                                  \
    }                                                                                \
    template <class X>                                                               \
    void add_##key(const std::shared_ptr<X>& v) {                                    \
        ::platform::entity::object::add_relation(key##_relationship(), v);           \
    }                                                                                \
    template <class X>                                                               \
    void remove_##key(const std::shared_ptr<X>& v) {                                 \
        ::platform::entity::object::remove_relation(key##_relationship(), v);        \
    }                                                                                \
    VKO_RELATIONSHIP(key)
