#include "toolkit/controllers/table_view_controller.h"

#include "platform/dispatch/queue.h"
#include "platform/entity/stack.h"

VKOLMNTableViewController::VKOLMNTableViewController()
    : guid_(platform::entity::new_uuid_string()) {}

void VKOLMNTableViewController::view_did_load() {
    LMNNSViewController::view_did_load();
    setup_interface();
}

void VKOLMNTableViewController::setup_interface() {
    auto& table = table_view();
    my_host_layer->attach_subview(table);
    table->set_frame(my_host_layer->bounds());
}

const std::shared_ptr<LMNTableView>& VKOLMNTableViewController::table_view() {
    if (!table_view_) {
        table_view_ = LMNView::make<LMNTableView>();
        table_view_->set_name("table");
        table_view_->set_autoresizing_mask(platform::autoresize_width |
                                           platform::autoresize_height);
        table_view_->row_height = 60.0;
    }
    return table_view_;
}

void VKOLMNTableViewController::post_load_interface() {
    monitor_ = make_monitor();
    auto self = std::dynamic_pointer_cast<VKOLMNTableViewController>(shared_from_this());
    monitor_updater_ = std::make_shared<VKOLMNTableMonitorUpdater>(
        table_view(), monitor_, "none",
        std::static_pointer_cast<VKOLMNTableMonitorUpdaterProtocol>(self), 0);
    table_view()->table_delegatex = std::static_pointer_cast<LMNTableViewProtocol>(self);
    reload();
}

void VKOLMNTableViewController::reload() {
    table_view()->reload_data();
}

void VKOLMNTableViewController::dark_mode_changed() {
    std::weak_ptr<LMNTableView> weak = table_view();
    platform::main_queue().async([weak] {
        if (auto t = weak.lock()) t->reload_data();
    });
}

std::shared_ptr<platform::entity::list_monitor> VKOLMNTableViewController::make_monitor() {
    return nullptr;
}

const std::shared_ptr<platform::entity::list_monitor>& VKOLMNTableViewController::monitor() {
    if (!monitor_) monitor_ = make_monitor();
    return monitor_;
}

std::shared_ptr<platform::entity::object> VKOLMNTableViewController::object_at_row(long row) {
    auto& m = monitor();
    if (!m || row < 0 || row >= m->count()) return nullptr;
    return m->object_at(row);
}

std::string VKOLMNTableViewController::updater_guid() {
    return guid_;
}

long VKOLMNTableViewController::table_view_number_of_rows(LMNTableView&) {
    auto& m = monitor();
    return m ? long(m->count()) : 0;
}

LMNRowViewPtr VKOLMNTableViewController::table_view_row_view(LMNTableView& t, long row) {
    auto layer = t.dequeue_row_view(row);
    auto o = object_at_row(row);
    layer->set_object(o ? std::any(o) : std::any());
    return layer;
}

void VKOLMNTableViewController::table_view_will_fill(LMNTableView&, LMNRowView& row) {
    auto o = object_at_row(row.row);
    row.set_object(o ? std::any(o) : std::any());
}
