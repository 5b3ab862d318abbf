// The list of contacts that drops down under a token row while the user
// types: contacts whose mail or full name holds the text, best ranked first.
// It never takes the keyboard focus: the row's arrow keys move its selection
// and Return or Tab takes the selected contact; a click on a row takes it at
// once. It closes on Escape, when a contact is taken, on a click outside the
// list and the row's field, and when the composer window stops being active.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <string>

class VKOContact;
class VKOComposerTokenViewController;

class VKOComposerSuggestionWindowController
    : public std::enable_shared_from_this<VKOComposerSuggestionWindowController> {
  public:
    static constexpr double row_height = 20;
    static constexpr double max_height = 250;
    static constexpr double inset = 10;
    // Rows read at once while typing; further matches are read in the
    // background and appended, so a common letter among many contacts
    // never holds the window for the whole list.
    static constexpr std::int64_t first_page_rows = 32;

    // `closed` runs once when the list closes by itself (a click outside,
    // the window's loss of activity, a taken contact).
    explicit VKOComposerSuggestionWindowController(std::function<void()> closed);
    ~VKOComposerSuggestionWindowController();

    void show_suggestions(const std::string& text, VKOComposerTokenViewController& row);
    void choose_contact(const std::shared_ptr<VKOContact>& contact);
    // Detaches the list and removes its watchers.
    void close();

    bool is_attached() const;
    bool is_visible() const;
    std::size_t count() const;
    std::shared_ptr<VKOContact> selected_contact() const;
    std::shared_ptr<VKOContact> contact_at(std::size_t row) const;
    void select_next();
    void select_previous();
    // 20 points a contact plus the insets, at most 250; 0 without contacts.
    double preferred_height() const;

  private:
    struct parts;
    void attach(VKOComposerTokenViewController& row);
    void select(unsigned row);
    void add_monitors();
    void remove_monitors();
    void list_changed();
    void list_extended(std::int64_t old_count);
    void close_from_outside();
    std::unique_ptr<parts> parts_;
    std::function<void()> closed_;
};
