// Layer views: construction, host propagation, appearance and scale,
// constraints, labels, images, buttons and the drag view, and the texts
// they give assistive technologies.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "tests/operations/operation_fixture.h"
#include "tests/toolkit/layer_fixture.h"
#include "toolkit/controllers/lmn_ns_view_controller.h"
#include "toolkit/layers/button_view.h"
#include "toolkit/layers/constraints.h"
#include "toolkit/layers/drag_view.h"
#include "toolkit/table/row_view.h"

using platform::constraint_attribute;
using platform::point;
using platform::rect;

namespace kova_test {
namespace {

// Records the order in which views refresh their scale.
struct recording_view : LMNView {
    // Stays null until recorded() fills it in, so a refresh that comes earlier logs nothing. The
    // vector is not owned and must outlive the last refresh of the view.
    std::vector<std::string>* log = nullptr;
    void refresh_scale() override {
        // The base call must stay: without it the view would log its name but keep its old scale.
        LMNView::refresh_scale();
        if (log) log->push_back(name());
    }
};

// The view keeps the address of `log`, so the caller's vector has to live as long as the view can
// refresh. The name is set before the log, so no entry is written under an unset name.
std::shared_ptr<recording_view> recorded(const char* name, std::vector<std::string>& log) {
    auto v = LMNView::make<recording_view>();
    v->set_name(name);
    v->log = &log;
    return v;
}

// `p` is in host points, not in the coordinates of the view that receives the event. A test that
// hands the event to a nested view relies on that view to convert it.
LMNEvent event_at(platform::layer_host* host, point p) {
    platform::event e;
    e.location = p;
    return LMNEvent{host, e};
}

class ViewsTest : public LayerTest {
  protected:
    // A host with a controller's tree, at scale 1.
    void SetUp() override {
        LayerTest::SetUp();
        host = platform::offscreen_host::create({200, 100}, 1.0);
        controller = std::make_shared<LMNNSViewController>();
        // Creates `my_host_layer`, the root under which the tests attach their views, so the host
        // has to exist first.
        controller->load_view(host);
        host->render_frame();
    }
    // Views refer to their host through a weak pointer (`nsview`), so the fixture holds the owning
    // reference for the whole test.
    std::shared_ptr<platform::offscreen_host> host;
    std::shared_ptr<LMNNSViewController> controller;
};

// A view without a host starts at scale 2.0, while the controller's root has taken 1.0 from the
// host. The two values differ on purpose, so a scale that was never passed on shows up.
TEST_F(ViewsTest, AFreshViewAndTheHostView) {
    auto v = LMNView::make<LMNView>();
    EXPECT_EQ(v->contents_scale(), 2.0);
    EXPECT_TRUE(v->masks_to_bounds());
    EXPECT_FALSE(v->dark_mode || v->disable_implicit_animation || v->my_first_responder ||
                 v->my_is_dragging || v->my_mouse_is_over || v->registered_bound_listener);
    // No host has been set yet, so the weak reference has nothing to point to.
    EXPECT_TRUE(v->nsview.expired());
    // Parts that views build for themselves are set up like any view.
    auto button = LMNView::make<LMNButtonView>();
    EXPECT_TRUE(button->base->masks_to_bounds() && button->overlay->masks_to_bounds());
    EXPECT_EQ(button->overlay->contents_scale(), 2.0);
    const auto& root = *controller->my_host_layer;
    EXPECT_EQ(root.autoresizing_mask(), 18u);
    EXPECT_TRUE(root.disable_implicit_animation);
    EXPECT_EQ(root.contents_scale(), 1.0);
    EXPECT_EQ(root.frame(), (rect{0, 0, 200, 100}));
}

// Two trees are tried: one with a plain layer among its sublayers, which stops the propagation,
// and one made of views alone, which is walked to its full depth.
TEST_F(ViewsTest, HostPropagationReachesOnlyAllViewChildrenGrandchildrenFirst) {
    std::vector<std::string> log;
    auto mixed = LMNView::make<LMNView>();
    mixed->add_sublayer(recorded("v", log));
    // One plain layer is enough to stop the walk for its siblings too: "v" is a view, yet it is
    // neither refreshed nor listed by all_subviews().
    mixed->add_sublayer(std::make_shared<platform::layer>());
    mixed->set_host_view(host);
    EXPECT_TRUE(log.empty());
    EXPECT_TRUE(mixed->all_subviews().empty());

    auto a = LMNView::make<LMNView>();
    auto b = recorded("B", log), c = recorded("C", log), d = recorded("D", log);
    b->add_sublayer(d);
    a->add_sublayer(b);
    a->add_sublayer(c);
    // Children are refreshed before their parent and siblings in the order they were added: a goes
    // to B, B first goes to its child D, so the log reads D, B, and then C.
    a->set_host_view(host);
    EXPECT_EQ(log, (std::vector<std::string>{"D", "B", "C"}));
    EXPECT_EQ(d->nsview.lock(), host);
    std::vector<std::string> order;
    // This walk runs the other way round from the refresh: a parent comes before its children,
    // giving B, D, C, and the view that was asked is not in its own list.
    for (auto& v : a->all_subviews()) order.push_back(v->name());
    EXPECT_EQ(order, (std::vector<std::string>{"B", "D", "C"}));
    // A label does contain a text layer, but that is not reported as a subview.
    EXPECT_TRUE(LMNView::make<LMNLabelView>()->all_subviews().empty());
    a->set_host_view(nullptr);  // nothing happens
    EXPECT_EQ(log.size(), 3u);
}

// Three sources are covered: the host while it is in a window, the fallback scale once it is not,
// and the appearance override for a view that has no host.
TEST_F(ViewsTest, ScaleAndAppearanceComeFromTheHostOrFallBack) {
    auto v = LMNView::make<LMNView>();
    // Attaching is enough to pass the scale on: the view goes from 2.0 to the host's 1.0 with no
    // call to refresh_scale().
    controller->my_host_layer->attach_subview(v);
    EXPECT_EQ(v->contents_scale(), 1.0);
    // The host itself still has scale 1.0, but out of a window it no longer counts, so the next
    // refresh falls back to 2.0.
    host->set_in_window(false);
    v->refresh_scale();
    EXPECT_EQ(v->contents_scale(), 2.0);
    host->set_appearance(platform::appearance::dark);
    v->refresh_dark_mode();
    EXPECT_TRUE(v->dark_mode);
    auto loose = LMNView::make<LMNView>();
    // `loose` was never attached, so its answer can come from the override alone and not from the
    // host's appearance set above.
    platform::set_appearance_override(platform::appearance::dark);
    EXPECT_TRUE(loose->is_dark_mode());
    loose->refresh_scale();
    EXPECT_EQ(loose->contents_scale(), 2.0);
}

TEST_F(ViewsTest, ImplicitActionsAreRefusedWhenDisabledAndDuringALiveResize) {
    auto v = LMNView::make<LMNView>();
    v->set_frame({0, 0, 50, 50});
    v->set_autoresizing_mask(platform::autoresize_width);
    controller->my_host_layer->attach_subview(v);
    auto label = LMNView::make<LMNLabelView>();
    label->set_autoresizing_mask(platform::autoresize_width);
    label->set_frame({0, 0, 50, 20});
    controller->my_host_layer->attach_subview(label);
    host->render_frame();
    // `search_on` means the view does not refuse the action, so implicit animations are still
    // allowed before the resize.
    EXPECT_EQ(v->action_for_key("position"), platform::action_answer::search_on);
    // The root follows the host from 200 to 300 points wide. A view with a flexible width takes up
    // the whole difference: 50 + 100 = 150.
    host->resize({300, 100});
    EXPECT_EQ(v->frame().width(), 150.0);
    // The resize was live, and the label's constrained text layer followed at once.
    EXPECT_FALSE(v->has_animations());
    EXPECT_FALSE(label->text_layer->has_animations());
    EXPECT_EQ(label->text_layer->frame().width(), 150.0);
    // The same view animates again once the resize is over, which shows that the resize, and not a
    // lasting setting, held the animations back above.
    v->set_opacity(0.5);
    EXPECT_TRUE(v->has_animations());
    // This does two things: it drops the opacity animation already running and makes the view
    // refuse five action keys, so the next opacity change takes effect without animating.
    v->disable_implicit_actions();
    EXPECT_FALSE(v->has_animations());
    EXPECT_EQ(v->refused_actions().size(), 5u);
    v->set_opacity(1.0);
    EXPECT_FALSE(v->has_animations());
}

TEST_F(ViewsTest, BoundsListenerOfAViewIsRemovedWithIt) {
    struct listening : LMNView {
        int* calls = nullptr;
        // Nothing else in the test registers the listener, so the flag checked at the end also
        // shows that make() runs init_view().
        void init_view() override { register_bounds_listener(); }
        // Dereferences `calls` without a check, so the pointer has to be set before the first
        // change of bounds.
        void bounds_changed() override { ++*calls; }
    };
    int calls = 0;
    auto v = LMNView::make<listening>();
    v->calls = &calls;
    // This change of size is the one call that is counted. Moving the view on the next line
    // changes its position but not its bounds, so the count stays at 1.
    v->set_bounds({{0, 0}, {5, 5}});
    v->set_position({3, 3});
    EXPECT_EQ(calls, 1);
    EXPECT_TRUE(v->registered_bound_listener);
}

class ConstraintsTest : public OperationTest {
  protected:
    void SetUp() override {
        OperationTest::SetUp();
        parent = plain_layer({0, 0, 200, 100});
    }
    // The child joins `parent` before any constraint is added, because the helpers install the
    // solver on the superlayer and need to find one.
    platform::layer_ptr child(rect frame, std::string name = {}) {
        auto c = plain_layer(frame, std::move(name));
        parent->add_sublayer(c);
        return c;
    }
    platform::layer_ptr parent;
};

TEST_F(ConstraintsTest, FillSuperlayerInstallsTheSolverAndPinsFourEdgesInOrder) {
    auto c = child({5, 5, 10, 10});
    ASSERT_FALSE(parent->has_layout_manager());
    // Installs the layout manager on the superlayer, not on `c`, and adds the edges in the order
    // min y, max y, min x, max x. The frame itself changes at the next layout pass.
    fill_superlayer(*c);
    EXPECT_TRUE(parent->has_layout_manager());
    std::vector<constraint_attribute> order;
    for (auto& k : c->constraints()) order.push_back(k->attribute());
    EXPECT_EQ(order, (std::vector{constraint_attribute::min_y, constraint_attribute::max_y,
                                  constraint_attribute::min_x, constraint_attribute::max_x}));
    parent->layout_if_needed();
    EXPECT_EQ(c->frame(), (rect{0, 0, 200, 100}));
    // A layer without a superlayer keeps its constraint until it has one.
    auto loose = plain_layer({0, 0, 1, 1});
    // There is no superlayer to install a solver on here. The layout below still works because
    // `parent` already got its solver from fill_superlayer().
    pin_min_x(*loose, 7);
    EXPECT_EQ(loose->constraints().size(), 1u);
    parent->add_sublayer(loose);
    parent->layout_if_needed();
    EXPECT_EQ(loose->frame().min_x(), 7);
}

TEST_F(ConstraintsTest, TheSolverPlacesByScaleOffsetAndSiblingName) {
    auto icon = child({0, 0, 20, 20}, "icon");
    auto title = child({0, 0, 50, 10}, "title");
    auto bar = child({0, 0, 10, 10});
    // The inset is measured inwards from the right edge: max x = 200 - 10 = 190, and with the
    // icon's width of 20 its x is 170.
    pin_max_x(*icon, 10);
    // The centre goes to y = 50, so an icon 20 high starts at 40.
    center_y_in_superlayer(*icon, 0);
    // The title ends 4 points before the icon starts: max x = 170 - 4 = 166, and with a width of
    // 50 its x is 116. Nothing constrains it vertically, so its y stays 0.
    place_before_sibling(*title, *icon, "gap", 4);
    equal_superlayer_height(*bar, 36, 0);  // height = 0 × superlayer + 36
    fill_superlayer_width(*bar);
    // Depends on the fixed height above: max y = 100, so the bar starts at 100 - 36 = 64.
    pin_max_y(*bar, std::nullopt, 0);
    parent->layout_if_needed();
    EXPECT_EQ(icon->frame(), (rect{170, 40, 20, 20}));
    EXPECT_EQ(title->frame(), (rect{116, 0, 50, 10}));
    EXPECT_EQ(bar->frame(), (rect{0, 64, 200, 36}));
    // The solver follows the superlayer's new size.
    parent->set_frame({0, 0, 300, 50});
    parent->layout_if_needed();
    // Worked out again from 300 × 50: the icon's x is 300 - 10 - 20 = 270 and its y is 25 - 10 =
    // 15. The bar keeps its height of 36 and starts at 50 - 36 = 14.
    EXPECT_EQ(icon->frame(), (rect{270, 15, 20, 20}));
    EXPECT_EQ(bar->frame(), (rect{0, 14, 300, 36}));
}

TEST_F(ConstraintsTest, UpdateConstraintReplacesInPlaceOrWarnsOnce) {
    auto c = child({0, 0, 10, 10});
    pin_min_x(*c, 1);
    auto edge = pin_max_y(*c, "bottom", 5);
    pin_min_y(*c, std::nullopt, 0);
    // `auto` copies the list, so `before` still holds the old entries after the update and they
    // can be compared by identity.
    auto before = c->constraints();
    // The offset is stored as given, so 12 stays 12. pin_max_y() by contrast turns an inset of 5
    // into a stored offset of -5, so the caller of an update chooses the sign. The missing scale
    // keeps the old value, 1.
    update_constraint(*c, "bottom", std::nullopt, 12);
    const auto& after = c->constraints();
    ASSERT_EQ(after.size(), 3u);
    EXPECT_EQ(after[0], before[0]);
    EXPECT_EQ(after[2], before[2]);
    // The entry in the middle is a new object in the old position; its neighbours are the same
    // objects as before.
    EXPECT_NE(after[1], edge);
    EXPECT_EQ(after[1]->offset(), 12);
    EXPECT_EQ(after[1]->scale(), 1);
    EXPECT_EQ(after[1]->attribute(), constraint_attribute::max_y);
    EXPECT_EQ(dynamic_cast<const LMNCAConstraint&>(*after[1]).ca_identifier, "bottom");

    // No constraint has this identifier, so the list stays as it is and one message is logged.
    update_constraint(*c, "top", std::nullopt, 3);
    EXPECT_EQ(c->constraints(), after);
    auto logged = texts();
    // The text is matched letter for letter, including its spelling "contraint", so the message
    // and this string have to change together.
    EXPECT_EQ(std::count(logged.begin(), logged.end(), "cannot find contraint top"), 1);

    // With neither value given, the copy keeps the scale, the offset and the identifier. It is
    // made from the replaced constraint, which `edge` still holds, hence -5 and not 12.
    auto same =
        dynamic_cast<const LMNCAConstraint&>(*edge).copy_changing(std::nullopt, std::nullopt);
    EXPECT_EQ(same->offset(), -5);
    EXPECT_EQ(same->scale(), 1);
    EXPECT_EQ(same->ca_identifier, "bottom");
}

TEST_F(ViewsTest, ARowIsReadAsItsShownTextsInReadingOrder) {
    // Texts placed out of order in the tree; on one line tops a little apart
    // still read left to right; hidden and transparent texts are not read.
    auto row = LMNView::make<LMNRowView>();
    row->set_frame({0, 0, 300, 60});
    struct text {
        const char* s;
        rect frame;
        bool hidden = false;
        double opacity = 1.0;
        // Chooses between the two forms of set_string(). label->text() gives nothing for an
        // attributed string, so the row has to get "Lunch" from the text layer in some other way.
        bool attributed = false;
    } texts[] = {
        {"snippet", {20, 40, 200, 16}},
        {"10:42", {250, 4, 40, 16}},
        {"Bob Okafor", {20, 2, 200, 16}},
        {"Lunch", {20, 20, 100, 16}, false, 1.0, true},
        {"hidden", {130, 20, 40, 16}, true},
        {"faded", {180, 20, 40, 16}, false, 0.0},
        {"", {200, 20, 40, 16}},
        {"3", {270, 21, 10, 16}},
    };
    for (const auto& t : texts) {
        auto label = LMNView::make<LMNLabelView>();
        label->set_frame(t.frame);
        if (t.attributed)
            label->text_layer->set_string(platform::attributed_string{t.s, {}});
        else
            label->text_layer->set_string(std::string(t.s));
        label->set_hidden(t.hidden);
        label->set_opacity(t.opacity);
        row->attach_subview(label);
    }
    // Tops of 2 and 4 count as one line, as do 20 and 21. The first line therefore reads x 20
    // before x 250, the second "Lunch" before "3", and the snippet at 40 comes last. The empty
    // text leaves no stray comma.
    EXPECT_EQ(platform::drawn_text(*row), "Bob Okafor, 10:42, Lunch, 3, snippet");

    const auto d = row->accessibility();
    ASSERT_TRUE(d);
    EXPECT_EQ(d->role, platform::accessible_role::list_item);
    EXPECT_EQ(d->name, "Bob Okafor, 10:42, Lunch, 3, snippet");
    // The state is optional: false says that the row can be selected but is not, which differs
    // from having no such state at all.
    EXPECT_EQ(d->selected, std::optional(false));
    row->set_selected(true);
    EXPECT_EQ(row->accessibility()->selected, std::optional(true));
    // A removed row waiting to be reused is not shown to anyone.
    row->set_row(-1);
    EXPECT_FALSE(row->accessibility());
}

TEST_F(ViewsTest, AButtonIsReadByItsGivenNameOrItsLabelWithItsState) {
    auto button = LMNView::make<LMNButtonView>();
    button->set_frame({0, 0, 80, 24});
    // With no accessible name given, the label's text serves as the name.
    button->label()->text_layer->set_string(std::string("Send"));
    auto d = button->accessibility();
    ASSERT_TRUE(d);
    EXPECT_EQ(d->role, platform::accessible_role::button);
    EXPECT_EQ(d->name, "Send");
    EXPECT_TRUE(d->enabled);
    button->type = button_type::toggle;
    button->status = button_status::on;
    button->enabled = false;
    // The given name wins over the label, which still says "Send".
    button->accessible_name = "Starred";
    // The description is built anew on each call, so it has to be fetched again to show the
    // changes. Status `on` becomes `pressed`, and a disabled button is still described, with
    // `enabled` false.
    d = button->accessibility();
    EXPECT_EQ(d->role, platform::accessible_role::toggle_button);
    EXPECT_EQ(d->name, "Starred");
    EXPECT_TRUE(d->pressed);
    EXPECT_FALSE(d->enabled);
}

TEST_F(ViewsTest, ANewLabel) {
    auto label = LMNView::make<LMNLabelView>();
    const auto& text = *label->text_layer;
    EXPECT_EQ(text.name(), "LMNLabelView");
    ASSERT_TRUE(text.font());
    EXPECT_EQ(text.font()->point_size, 11);
    EXPECT_EQ(text.font_size(), 11);
    EXPECT_EQ(text.truncation(), platform::text_truncation::end);
    // The four constraints tie the text layer to the label's edges, which is why its frame matches
    // 80 × 20 after the layout below.
    EXPECT_EQ(text.constraints().size(), 4u);
    EXPECT_FALSE(label->custom_color);
    label->set_frame({0, 0, 80, 20});
    label->layout_if_needed();
    EXPECT_EQ(text.frame(), (rect{0, 0, 80, 20}));

    // text() has a value just for a plain string: it is nullopt before one is set and again once
    // an attributed string replaces it. attributed_text() serves both kinds.
    EXPECT_EQ(label->text(), std::nullopt);
    EXPECT_TRUE(label->text_layer->attributed_text().empty());
    label->text_layer->set_string(std::string("Inbox"));
    EXPECT_EQ(label->text(), "Inbox");
    // A plain string is wrapped into a single run carrying the label's own font, while an
    // attributed one comes back unchanged, even with no runs.
    auto plain = label->text_layer->attributed_text();
    ASSERT_EQ(plain.runs.size(), 1u);
    EXPECT_EQ(plain.runs[0].font, platform::font::system(11));
    platform::attributed_string rich{"Sent", {}};
    label->text_layer->set_string(rich);
    EXPECT_EQ(label->text(), std::nullopt);
    EXPECT_EQ(label->text_layer->attributed_text(), rich);
}

TEST_F(ViewsTest, LabelScaleAndColourRefresh) {
    auto label = LMNView::make<LMNLabelView>();
    controller->my_host_layer->attach_subview(label);
    EXPECT_EQ(label->contents_scale(), 1.0);
    // The text layer is not a subview, so the label has to pass the scale on to it itself.
    EXPECT_EQ(label->text_layer->contents_scale(), 1.0);
    EXPECT_EQ(label->text_layer->foreground(), (platform::color{0, 0, 0, 1}));
    host->set_appearance(platform::appearance::dark);
    label->refresh_dark_mode();
    EXPECT_EQ(label->text_layer->foreground(), (platform::color{1, 1, 1, 1}));
    // From here on the label leaves the colour alone. Without the flag, the refresh in light
    // appearance would turn the blue back to black.
    label->custom_color = true;
    label->text_layer->set_foreground({0, 0, 1, 1});
    host->set_appearance(platform::appearance::light);
    label->refresh_dark_mode();
    label->refresh_scale();
    EXPECT_EQ(label->text_layer->foreground(), (platform::color{0, 0, 1, 1}));
}

TEST_F(ViewsTest, DarkModeImageViewPicksItsImageByAppearance) {
    auto light = platform::image::filled({1, 1}, 1, 0xffffffff);
    auto dark = platform::image::filled({1, 1}, 1, 0xff000000);
    auto v = LMNView::make<LMNDarkModeImageView>();
    v->dark_mode = true;
    v->dark_mode_changed();
    EXPECT_EQ(v->contents(), nullptr);
    // In dark mode with no dark image, the view falls back to this one. Before it was set, neither
    // image existed and the contents stayed null.
    v->image = light;
    v->dark_mode_changed();
    EXPECT_EQ(v->contents(), light);
    v->darkmode_image = dark;
    v->dark_mode_changed();
    EXPECT_EQ(v->contents(), dark);
    v->dark_mode = false;
    v->dark_mode_changed();
    EXPECT_EQ(v->contents(), light);
}

class ButtonTest : public ViewsTest {
  protected:
    void SetUp() override {
        ViewsTest::SetUp();
        button = LMNView::make<LMNButtonView>();
        controller->my_host_layer->attach_subview(button);
        // Covers x and y from 10 to 50 in the host, so `inside` is its centre and `outside` lies
        // to its right, still within the host's width of 200.
        button->set_frame({10, 10, 40, 40});
        button->click_block = [this](LMNButtonView&) { ++clicks; };
    }
    // Press at `down`, release at `up` (host points), straight to the button.
    void click(point down, point up) {
        // Calling the button directly skips hit testing, so a release outside still reaches the
        // button that was pressed.
        button->mouse_down(event_at(host.get(), down));
        // Sampled between press and release, because the release overwrites the status.
        pressed_status = button->status;
        button->mouse_up(event_at(host.get(), up));
    }
    std::shared_ptr<LMNButtonView> button;
    int clicks = 0;
    button_status pressed_status = button_status::off;
    const point inside{30, 30}, outside{100, 30};
};

TEST_F(ButtonTest, PressAndReleaseTable) {
    struct press_case {
        const char* name;
        button_type type;
        button_status start;
        button_status cached;
        bool release_inside;
        button_status end;
        int clicks;
    } cases[] = {
        {"toggle off, inside", button_type::toggle, button_status::off, button_status::off, true,
         button_status::on, 1},
        {"toggle on, inside", button_type::toggle, button_status::on, button_status::off, true,
         button_status::off, 1},
        {"toggle on, outside", button_type::toggle, button_status::on, button_status::off, false,
         button_status::on, 0},
        {"push, outside", button_type::standard, button_status::off, button_status::off, false,
         button_status::off, 0},
        {"push, inside", button_type::standard, button_status::off, button_status::off, true,
         button_status::off, 1},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // The cases share one button and one counter, so the count, type and status are all set
        // again before each press.
        clicks = 0;
        button->type = c.type;
        button->status = c.start;
        // Each press goes through `mixed`. A release inside flips a toggle and returns a push
        // button to off, with one click; a release outside restores the starting status and runs
        // no click block.
        click(inside, c.release_inside ? inside : outside);
        EXPECT_EQ(pressed_status, button_status::mixed);
        EXPECT_EQ(button->status, c.end);
        EXPECT_EQ(clicks, c.clicks);
    }
    // A toggle whose status before the press was mixed turns on.
    button->type = button_type::toggle;
    button->status = button_status::mixed;
    click(inside, inside);
    EXPECT_EQ(button->status, button_status::on);
}

TEST_F(ButtonTest, ADisabledButtonChangesAndRunsNothing) {
    button->status = button_status::off;
    // Paints the shade for `on` without touching `status`, which is still off below. The shade
    // then acts as a marker: it survives the click, so the disabled button did not redraw itself.
    button->render_status(button_status::on);
    button->enabled = false;
    click(inside, inside);
    EXPECT_EQ(pressed_status, button_status::off);
    EXPECT_EQ(button->status, button_status::off);
    EXPECT_EQ(clicks, 0);
    EXPECT_TRUE(button->overlay->background());
    button->set_hovering(true);  // hovering a disabled button clears the shade
    EXPECT_FALSE(button->overlay->background());
}

TEST_F(ButtonTest, StatusRenderingOfOverlayAndImages) {
    EXPECT_FALSE(button->has_image_view());
    // The shade follows the status: alpha 0.8 for on, 0.4 for mixed, and no background at all for
    // off.
    button->render_status(button_status::on);
    EXPECT_EQ(button->overlay->background()->alpha, 0.8);
    button->render_status(button_status::mixed);
    EXPECT_EQ(button->overlay->background()->alpha, 0.4);
    button->render_status(button_status::off);
    EXPECT_FALSE(button->overlay->background());
    EXPECT_FALSE(button->has_image_view());  // no images in use

    auto star = platform::image::filled({4, 4}, 1, 0xffffff00);
    button->image = star;
    auto view = button->image_view();
    EXPECT_TRUE(button->use_images);
    // The image view comes first among the sublayers of `base`, so it is drawn beneath the others.
    EXPECT_EQ(button->base->sublayers().front(), view);
    button->render_status(button_status::on);
    EXPECT_EQ(view->contents(), star);
    button->render_status(button_status::off);  // no alternate image
    EXPECT_EQ(view->contents(), nullptr);

    button->use_overlay = false;
    // With the overlay switched off the status adds no shade, but the image is still updated: the
    // star cleared by the previous call is back, which the block test below relies on.
    button->render_status(button_status::on);
    EXPECT_FALSE(button->overlay->background());

    std::vector<button_status> rendered;
    button->use_overlay = true;
    // The block takes over the drawing of images but not the overlay, which still goes to 0.4 and
    // 0.8. It writes to a local vector, so the button must not render after this test body ends.
    button->render_status_block = [&](LMNButtonView&, LMNView&, button_status s) {
        rendered.push_back(s);
    };
    button->render_status(button_status::mixed);
    EXPECT_EQ(rendered, std::vector{button_status::mixed});
    EXPECT_EQ(view->contents(), star);  // the block replaced the images: no mixed image set
    EXPECT_EQ(button->overlay->background()->alpha, 0.4);
    button->render_status(button_status::on);
    EXPECT_EQ(button->overlay->background()->alpha, 0.8);
}

TEST_F(ButtonTest, TheLabelIsCentredAtItsTextHeight) {
    auto fresh = LMNView::make<LMNButtonView>();
    EXPECT_FALSE(fresh->has_label());
    // Giving the button a size is what creates its label. With no text its height is 0, so it sits
    // at the middle, y = 40 / 2 = 20.
    fresh->set_frame({0, 0, 60, 40});
    ASSERT_TRUE(fresh->has_label());
    EXPECT_EQ(fresh->label()->frame().min_y(), 20);
    EXPECT_EQ(fresh->label()->frame().height(), 0);
    fresh->label()->text_layer->set_string(std::string("Send"));
    // Called by hand so that the new text is measured before the frame is read.
    fresh->layout_label();
    auto f = fresh->label()->frame();
    EXPECT_GT(f.height(), 10);
    // States centring without naming the font's height: the gap below, the gap above and the text
    // add up to 40. A height of 14 would give y = 13, and 26 + 14 = 40.
    EXPECT_DOUBLE_EQ(f.min_y() * 2 + f.height(), 40);
}

struct menu_source : LMNPopUpButtonViewProtocol {
    int asked = 0;
    platform::menu menu_for_popup_button() override {
        ++asked;
        return platform::menu{"accounts", {platform::menu_item{"me@example.com"}}};
    }
};

TEST_F(ViewsTest, PopUpButtonAsksItsDelegateAndReturnsToOffWhenTheMenuCloses) {
    auto popup = LMNView::make<LMNPopUpButtonView>();
    controller->my_host_layer->attach_subview(popup);
    popup->set_frame({0, 0, 40, 20});
    auto e = event_at(host.get(), {5, 5});
    // There is no delegate yet, so the press changes the status but opens no menu. It also does
    // not count towards `asked`, which is 1 after the next press.
    popup->mouse_down(e);
    EXPECT_EQ(popup->status, button_status::mixed);
    EXPECT_EQ(host->shown_menu(), nullptr);
    EXPECT_FALSE(popup->overlay->background());  // a pop-up never shades by status
    popup->mouse_up(e);

    auto source = std::make_shared<menu_source>();
    popup->popupbtn_delegatex = source;
    popup->enabled = false;
    popup->mouse_down(e);
    EXPECT_EQ(source->asked, 1);
    ASSERT_NE(host->shown_menu(), nullptr);
    EXPECT_EQ(host->shown_menu()->items.front().title, "me@example.com");
    EXPECT_EQ(host->shown_menu_point(), (point{33, 95}));
    popup->enabled = true;
    // Set by hand so that the change to off when the menu closes can be seen.
    popup->status = button_status::mixed;
    host->close_menu();
    EXPECT_EQ(popup->status, button_status::off);
}

TEST_F(ViewsTest, DragViewTable) {
    struct drag_case {
        const char* name;
        lmn_drag type;
        bool out;
        rect start;
        point move;  // pointer movement in host points
        point origin;
    } cases[] = {
        {"vertical takes only y", lmn_drag::vertical, false, {10, 10, 20, 20}, {7, -3}, {10, 7}},
        {"horizontal takes only x",
         lmn_drag::horizontal,
         false,
         {10, 10, 20, 20},
         {7, -3},
         {17, 10}},
        {"left stops at 0", lmn_drag::free, false, {5, 5, 20, 20}, {-10, 0}, {0, 5}},
        {"right stops at 80", lmn_drag::free, false, {5, 5, 20, 20}, {500, 0}, {80, 5}},
        {"down stops at 80", lmn_drag::free, false, {5, 5, 20, 20}, {0, 500}, {5, 80}},
        {"out of the superlayer", lmn_drag::free, true, {5, 5, 20, 20}, {-30, -40}, {-25, -35}},
        {"taller than the superlayer",
         lmn_drag::vertical,
         false,
         {0, 0, 20, 150},
         {0, 5},
         {0, -50}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto box = LMNView::make<LMNView>();
        box->set_frame({0, 0, 100, 100});
        auto drag = LMNView::make<LMNDragView>();
        drag->drag_type = c.type;
        drag->canDragOutOfSuperYiew = c.out;
        drag->set_frame(c.start);
        // The limits come from the superlayer, here 100 × 100, so the view has to be in it before
        // the drag: a view of 20 stops at 100 - 20 = 80.
        box->add_sublayer(drag);
        int told = 0;
        drag->dragged_block = [&](LMNDragView&) { ++told; };
        // The press point is outside the view's frame. That does no harm, since what counts is the
        // distance the pointer moves from it. Starting the drag does not call the block; the one
        // movement does.
        drag->begin_drag(event_at(host.get(), {50, 50}));
        EXPECT_TRUE(drag->my_is_dragging);
        drag->mouse_dragged(event_at(host.get(), {50 + c.move.x, 50 + c.move.y}));
        EXPECT_EQ(drag->frame().origin, c.origin);
        EXPECT_EQ(drag->frame().size, c.start.size);
        EXPECT_EQ(told, 1);
    }
}

}  // namespace
}  // namespace kova_test
