#include "content/temp_thread_operation.h"

#include "Core/logging/log.h"
#include "platform/foundation/file_system.h"
#include "store/in_transaction.h"
#include "store/message_utility.h"
#include "store/model/model.h"
#include "store/path_utility.h"

std::monostate VKORemoveTempThreadDataOperation::data(platform::entity::transaction& tx) {
    auto row = in_transaction(tx, thread);
    if (!row || row->is_deleted() || row->temp() != 1) return {};
    try {
        platform::remove_recursively(VKOPathUtility::render_file_path(*row));
    } catch (const std::exception& e) {
        ::log_error(std::string("remove_temp_thread render folder ") + e.what());
    }
    // Each message's folder, with its attachment files, goes with its row;
    // the thread goes with its last message.
    for (auto& message : row->messages()) VKOMessageUtility::delete_message(message, tx);
    if (!row->is_deleted()) tx.remove(row);
    return {};
}
