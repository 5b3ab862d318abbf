// The thread list's rows ask the avatar service for their senders' pictures
// through this source. Installing it also names the service as the only
// sender of the "icon_downloaded_noty" the rows follow.
#pragma once

#include <memory>

#include "mainwindow/thread_list/message_row.h"

class VKOIconManager;

class VKOIconManagerRowSource final : public VKORowIconSource {
  public:
    explicit VKOIconManagerRowSource(std::shared_ptr<VKOIconManager> manager);

    // Makes `manager` the source of every row built from now on.
    static void install(const std::shared_ptr<VKOIconManager>& manager);

    // Without fetching: the roller's turns fetch, and only for rows on screen.
    void icon_for_row(const std::string& mail, const std::string& name,
                      image_answer answer) override;
    // With fetching allowed.
    void icon_for_cell(const std::string& mail, const std::string& name,
                       std::function<void()> done) override;

  private:
    std::shared_ptr<VKOIconManager> manager_;
};
