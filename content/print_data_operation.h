// The print page of a thread (or of one message): one print block per
// message, oldest first, each with its header and its body with quoted parts
// and signatures split off, written as "body_print.html" in the thread's
// render folder for the print view to load.
#pragma once

#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "Core/operations/data_operation.h"

class VKOFolder;
class VKOMessage;
class VKOThread;

// Needs `thread` (or `message`), read in any context; both and the folder
// are taken into the transaction. Produces the page's file, or none when
// there is nothing to print. Fails with data_error::missing_thread for a
// message without a thread, or with the error of a template, a body, the
// folder or the write. Writes no row; may run twice.
class VKOPrintDataOperation : public VKODataOperation<std::optional<std::filesystem::path>> {
  public:
    std::shared_ptr<VKOMessage> message;
    std::shared_ptr<VKOThread> thread;
    std::shared_ptr<VKOFolder> current_folder;
    // Set by data(): whether the page shows remote pictures, as the reading
    // pane does for that folder (never in spam).
    bool remote_images = false;

    std::optional<std::filesystem::path> data(platform::entity::transaction& tx) override;
    virtual std::filesystem::path write_print_file(const std::string& html,
                                                   const std::filesystem::path& render_folder);
    virtual std::vector<std::shared_ptr<VKOMessage>> thread_messages(
        platform::entity::transaction& tx);
};
