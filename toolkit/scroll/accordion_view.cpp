/*
 * Builds the groups from the delegate's elements and places them around the expanded one.
 * set_elements wraps, attaches and wires each element, then hands over to manage_expand, which
 * expand_element and bounds_changed also use. manage_expand marks the chosen wrapper, lets
 * layout_elements settle oversize and the content height, and then sets the frames. That order
 * matters, because the content height counts the table of the wrapper marked as expanded.
 */
#include "toolkit/scroll/accordion_view.h"

#include "Core/logging/log.h"
#include "platform/layer/transaction.h"
#include "toolkit/layers/constraints.h"

namespace {
using platform::quiet_transaction;
}  // namespace

void LMNAccordionView::init_view() {
    LMNView::init_view();
    setup_accordion();
}

void LMNAccordionView::setup_accordion() {
    disable_implicit_actions();
    scroll_view->set_name("accordion_scroll_view");
    scroll_view->set_frame(bounds());
    scroll_view->knob_visibility = knob_visibility::vertical;
    scroll_view->document->set_autoresizing_mask(platform::autoresize_width);
    scroll_view->update_knob_visibility();
    // shared_from_this() needs the view to be owned by a shared_ptr already, so this set-up runs
    // from init_view and could not run in a constructor.
    scroll_view->scroll_delegatex = std::static_pointer_cast<LMNScrollViewProtocol>(
        std::static_pointer_cast<LMNAccordionView>(shared_from_this()));
    attach_subview(scroll_view);
    fill_superlayer(*scroll_view);
}

void LMNAccordionView::remove_all_elements() {
    for (const auto& w : element_wrappers) {
        auto view = w->element->view();
        // With the host cleared, is_dark_mode() below falls back to the current appearance, and
        // 2.0 is the scale that refresh_scale() uses without a host.
        view->nsview.reset();
        view->set_host_view(nullptr);
        view->set_contents_scale(2.0);
        view->dark_mode = view->is_dark_mode();
        w->element->dark_mode_changed(view->dark_mode);
        view->remove_from_superlayer();
    }
    element_wrappers.clear();
}

void LMNAccordionView::set_elements() {
    // -1 means that no group has been chosen yet; it stays so when there is no delegate.
    expanded_index = -1;
    remove_all_elements();
    auto d = accordion_delegatex.lock();
    if (!d) return;
    long k = 0;
    for (const auto& element : d->accordion_elements()) {
        auto wrapper = std::make_shared<LMNAccordionElementWrapper>(element);
        // The wrapper owns the element and the element points back weakly, so the two do not keep
        // each other alive.
        element->wrapper_delegatex = wrapper;
        element_wrappers.push_back(wrapper);
        auto view = element->view();
        view->disable_implicit_actions();
        // Each group starts collapsed to its header: the third one (k = 2) lies at y = 72.
        view->set_frame({0, header_height * double(k), frame().size.width, header_height});
        // Attaching refreshes view->dark_mode from the host, so the element can be told the right
        // appearance only afterwards.
        scroll_view->document->attach_subview(view);
        element->dark_mode_changed(view->dark_mode);
        attach_element(*element);
        // The first element the delegate calls current wins; later matches are not asked about.
        if (expanded_index == -1 && d->accordion_is_current_element(*element)) expanded_index = k;
        ++k;
    }
    if (expanded_index == -1) expanded_index = 0;
    // With no elements manage_expand() returns early, so this call is what sizes the scroll
    // content in that case.
    layout_elements();
    // The new wrappers are not yet marked as expanded, so a call that is not immediate gets past
    // the early return and animates the opening.
    manage_expand(expanded_index, false, true);
    register_bounds_listener();
}

void LMNAccordionView::attach_element(LMNAccordionElementProtocol& element) {
    element.event_delegatex = std::static_pointer_cast<LMNAccordionElementEventProtocol>(
        std::static_pointer_cast<LMNAccordionView>(shared_from_this()));
    const auto size = element.view()->frame().size;
    auto button = element.button();
    button->set_frame({0, 0, size.width, header_height});
    fill_superlayer_width(*button);
    pin_min_y(*button, std::nullopt, 0);
    pin_min_x(*button, 0);
    equal_superlayer_height(*button, header_height, 0);
    auto table = element.table_view();
    // set_elements() has just made the view one header high, so the table normally starts with
    // height 0 and grows when its group is expanded.
    table->set_frame({0, header_height, size.width, size.height - header_height});
    table->reload_data();
    element.select_current_folder_row();
}

void LMNAccordionView::layout_elements() {
    quiet_transaction t;
    const double groups = double(element_wrappers.size());
    // Five groups need 200 + 5 * 36 = 380 points: a view 380 high still fits them, and one 379
    // high scrolls.
    oversize = frame().size.height < min_body + header_height * groups;
    platform::size content = bounds().size;
    // A fitting accordion keeps the content at the size of the bounds, so there is nothing to
    // scroll. Otherwise five headers and an expanded table of 500 points make 180 + 500 = 680.
    if (oversize) {
        content.height = 0;
        for (const auto& w : element_wrappers) {
            content.height += header_height;
            if (w->expanded_accorddion) content.height += w->element->table_view()->table_height;
        }
    }
    scroll_view->content_size = content;
    scroll_view->document->set_frame({{0, 0}, content});
    scroll_view->update_knob_visibility();
    scroll_view->document->set_frame({{0, 0}, content});
}

// Expands group i in three steps: the groups above it are stacked as headers from the top, the
// chosen one takes its target frame, and those below are stacked as headers from the bottom. An
// immediate call sets everything without animation; otherwise only the chosen group moves over
// animation_time. The up flag is just passed on to the element.
void LMNAccordionView::manage_expand(long i, bool immediate, bool up) {
    const long count = long(element_wrappers.size());
    if (i < 0 || i >= count) {
        log_warn("manage_expand accordion out of index " + std::to_string(i) + " elements " +
                 std::to_string(count));
        return;
    }
    auto& chosen = *element_wrappers[std::size_t(i)];
    // Choosing the open group again does nothing, but an immediate call goes on, since a resize
    // has to lay out the same group anew.
    if (chosen.expanded_accorddion && !immediate) return;
    for (const auto& w : element_wrappers) w->expanded_accorddion = w.get() == &chosen;
    layout_elements();
    platform::transaction t;
    if (immediate) t.set_disable_actions(true);
    const double w = frame().size.width;
    for (long k = 0; k < i; ++k) {
        quiet_transaction q;
        element_wrappers[std::size_t(k)]->element->view()->set_frame(
            {0, header_height * double(k), w, header_height});
    }
    const double y = header_height * double(i);
    double h;
    if (oversize) {
        h = chosen.element->table_view()->table_height + header_height;
        // Scrolls the chosen header to the top, or as near as the content's end allows; no value
        // means that the offset is already there.
        if (auto o = scroll_view->clamp_origin(0, y)) {
            quiet_transaction q;
            scroll_view->scroll_to_origin(LMNScrollView::source_program, false, o->x, o->y);
            scroll_view->layout_knobs();
        }
    } else {
        // In a view 600 high with five groups, the chosen one gets 600 - 4 * 36 = 456 points,
        // header included.
        h = frame().size.height - header_height * double(count - 1);
    }
    const platform::rect target{0, y, w, h};
    chosen.element->animate_to_frame(up, !immediate, target, animation_time);
    auto view = chosen.element->view();
    if (immediate) {
        quiet_transaction q;
        view->set_frame(target);
    } else {
        platform::basic_animation position{"position", std::nullopt, std::nullopt, animation_time,
                                           platform::timing_curve::ease_in_out};
        platform::basic_animation bounds{"bounds", std::nullopt, std::nullopt, animation_time,
                                         platform::timing_curve::ease_in_out};
        // Starting from the presented values lets an expansion that interrupts another go on from
        // what is on screen instead of jumping.
        position.from = view->presented().position;
        bounds.from = view->presented().bounds;
        {
            // The layer itself takes its final values at once, without implicit actions; the group
            // added below supplies the visible movement, and the layer rests at the target when it
            // ends.
            quiet_transaction q;
            // The position is the middle of the layer: y = 72 and h = 456 give 300.
            view->set_position({view->position().x, y + h / 2});
            view->set_bounds({0, 0, w, h});
        }
        position.to = view->position();
        bounds.to = view->bounds();
        view->add_animation(platform::animation_group{{position, bounds}, animation_time},
                            "expand_group");
    }
    auto* parent = dynamic_cast<LMNView*>(view->superlayer());
    // The parent's height was just set by layout_elements(). Counting up from 600, the last header
    // lies at 564 and the one before it at 528.
    double bottom = parent ? parent->frame().size.height : 0;
    for (long k = count - 1; k > i; --k) {
        quiet_transaction q;
        element_wrappers[std::size_t(k)]->element->view()->set_frame(
            {0, bottom - header_height, w, header_height});
        bottom -= header_height;
    }
}

void LMNAccordionView::expand_element(const LMNAccordionElementProtocol& element) {
    for (std::size_t k = 0; k < element_wrappers.size(); ++k) {
        if (element_wrappers[k]->element.get() != &element) continue;
        // Compared before expanded_index is overwritten: up is true when the new group lies above
        // the one open until now.
        const bool up = long(k) < expanded_index;
        expanded_index = long(k);
        manage_expand(long(k), false, up);
        return;
    }
    log_warn("cannt find wrapper for " + element.description());
}

void LMNAccordionView::bounds_changed() {
    quiet_transaction q;
    // The group is already expanded, so only an immediate call lays it out for the new size.
    manage_expand(expanded_index, true, true);
}
