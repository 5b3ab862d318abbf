/*
 * Finds the stored icon of an address, from its row in the store to the decoded file. A record is
 * first drawn up from the row, naming the source that has a picture, and the disk step then turns
 * the record into a file path and an image, or asks the person module. The single look-up runs
 * these as two chained operations; the batch does the same work in one operation through the same
 * helper functions. Both read rows over one shared read connection and open a write transaction
 * just for addresses that had no row. The path functions at the top are also used by the fetch
 * when it writes the files.
 */
#include "people/icon_lookup.h"

#include <libpsl.h>

#include <filesystem>
#include <fstream>
#include <iterator>

#include "Core/utilities/address_text.h"
#include "Core/utilities/file_name.h"
#include "people/person_module_icon.h"
#include "platform/dispatch/queue.h"
#include "platform/entity/sqlite.h"
#include "platform/image/image_decoder.h"
#include "store/model/icon.h"

namespace fs = std::filesystem;

namespace {

// Loaded once, on first use, and kept for the life of the process. It is null when neither list is
// available, which reduced_mail_domain answers with none.
const psl_ctx_t* public_suffixes() {
    // The system's list when installed, else the one built into libpsl.
    static const psl_ctx_t* ctx = [] {
        const psl_ctx_t* latest = psl_latest(nullptr);
        return latest ? latest : psl_builtin();
    }();
    return ctx;
}

}  // namespace

std::optional<std::string> mail_domain(std::string_view mail) {
    const auto at = mail.find('@');
    if (at == std::string_view::npos || mail.find('@', at + 1) != std::string_view::npos)
        return std::nullopt;
    return std::string(mail.substr(at + 1));
}

std::optional<std::string> reduced_mail_domain(std::string_view mail) {
    auto domain = mail_domain(mail);
    if (!domain || domain->empty()) return std::nullopt;
    // libpsl compares names in lower case, so the domain is lowered before it is asked.
    const std::string lower = root_lower(*domain);
    const psl_ctx_t* psl = public_suffixes();
    if (!psl) return std::nullopt;
    const char* registrable = psl_registrable_domain(psl, lower.c_str());
    if (!registrable || std::string_view(registrable) == lower) return std::nullopt;
    // The returned pointer points into `lower`, so the text must be copied before this function
    // ends.
    return std::string(registrable);
}

// Writing and reading must agree on this path. Changing the folder text of a source, the encoding
// or the ".bw" mark would leave files already on disk unfound.
std::optional<std::string> icon_file_path(const std::string& icons_folder,
                                          const std::string& extension, const VKOIconFetch& record,
                                          bool bw) {
    if (!record.mail) return std::nullopt;
    fs::path folder = fs::path(icons_folder) / std::string(raw_value(record.icon_type));
    if (record.icon_type == icon_module_type::icon_gmail && record.gmail_mail)
        folder /= encoded_file_name(*record.gmail_mail);
    // An icon-service record without a domain falls back on the address, as storage_icon relies on
    // for a mail with no usable domain.
    const std::string& name = record.icon_type == icon_module_type::icon_storage && record.domain
                                  ? *record.domain
                                  : *record.mail;
    return (folder / (encoded_file_name(name) + (bw ? ".bw" : "") + "." + extension)).string();
}

std::shared_ptr<const VKOImage> read_icon_file(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    if (!in) return nullptr;
    std::string bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    // An empty file counts as missing and is not handed to the decoder.
    if (bytes.empty()) return nullptr;
    return platform::decode_image(bytes, 2.0);
}

// The first step's record reaches the second as its previous result. A missing mail or name is not
// tested here; the first step throws for it.
void VKOIconGetOperation::execute() {
    if (!icon_info) throw VKOError(operation_error::invalid_input);
    auto data = std::make_shared<VKOIconGetDataOperation>();
    data->mail = icon_info->mail;
    data->user_name = icon_info->user_name;
    auto disk = std::make_shared<VKOIconGetDiskOperation>();
    disk->icon_info = icon_info;
    run_children({data, disk}, chain_mode::op_last);
}

namespace {

// The store's decision for one address: which source's file to read.
VKOIconFetch record_for(const std::string& key, const std::string& name, const VKOIcon* row) {
    VKOIconFetch answer;
    answer.mail = key;
    answer.name = name;
    // Without a row, or with one whose fetch was not recorded, the answer stays not valid and
    // leads to the initials picture. The states are not looked at before fetched is 2.
    if (!row || row->fetched() != 2) return answer;
    answer.mail = row->mail().value_or(key);
    // The order is the precedence and matches the order in which the fetch asks its modules. With
    // gravatar and storage both 1 and the first two 0, Gravatar is chosen.
    const std::pair<std::int16_t, icon_module_type> sources[] = {
        {row->contact(), icon_module_type::icon_contacts},
        {row->gmail(), icon_module_type::icon_gmail},
        {row->gravatar(), icon_module_type::icon_gravatar},
        {row->storage(), icon_module_type::icon_storage},
    };
    for (const auto& [state, type] : sources) {
        if (state > 0) {
            answer.icon_type = type;
            answer.valid = true;
            break;
        }
    }
    return answer;
}

// A connection of its own for reading icon rows, reopened for a new store.
// Look-ups run one at a time; the lock only guards against a stray caller.
class icon_row_reader {
  public:
    // The object is not deleted, so its connection is not torn down while other static objects are
    // being destroyed at exit.
    static icon_row_reader& shared() {
        static icon_row_reader& reader = *new icon_row_reader();
        return reader;
    }

    // The records of `keys` (normalised addresses) from one read transaction,
    // none where the address has no row yet. Throws what SQLite throws.
    std::vector<std::optional<VKOIconFetch>> read(
        platform::entity::stack& stack, const std::vector<std::pair<std::string, std::string>>& keys) {
        std::lock_guard lock(mutex_);
        // A weak reference notices a store that has gone: lock() then gives null, which differs
        // from the new store even if that one sits at the same address. If opening throws, both
        // fields keep their old values and the next call tries again.
        if (!connection_ || stack_.lock().get() != &stack) {
            connection_ = stack.open_read_connection();
            stack_ = stack.weak_from_this();
        }
        std::vector<std::optional<VKOIconFetch>> out;
        out.reserve(keys.size());
        // Outside the try block, because when BEGIN itself fails there is no transaction to end.
        connection_->exec("BEGIN");
        try {
            // The context and its rows live inside the try block, so they are gone before the
            // transaction ends; the records are values and outlast them.
            platform::entity::context ctx(stack.data_model(), *connection_,
                                          platform::entity::context::access::read_only);
            for (const auto& [key, name] : keys) {
                auto row = ctx.fetch_one<VKOIcon>(platform::entity::key("mail") == key);
                out.push_back(row ? std::optional(record_for(key, name, row.get())) : std::nullopt);
            }
        } catch (...) {
            // end_read swallows a failing COMMIT, so the error passed on is the one that stopped
            // the read.
            end_read();
            throw;
        }
        end_read();
        return out;
    }

  private:
    void end_read() {
        try {
            connection_->exec("COMMIT");
        } catch (const std::exception&) {
            // A read transaction has nothing to keep; start afresh next time.
            connection_.reset();
        }
    }

    std::mutex mutex_;
    std::weak_ptr<platform::entity::stack> stack_;
    std::unique_ptr<platform::entity::connection> connection_;
};

// The error a failed write reports to each look-up it carried: the store's
// own error as thrown, anything else as a generic store failure (a foreign
// message may quote stored text).
VKOError error_of(std::exception_ptr error) {
    try {
        std::rethrow_exception(error);
    } catch (const VKOError& e) {
        return e;
    } catch (...) {
        return VKOError(data_error::generic_error);
    }
}

// Inserts a row for each key still without one, in one transaction.
void insert_icon_rows(platform::entity::transaction& tx, const std::vector<std::string>& keys) {
    for (const auto& key : keys) {
        // The keys were found missing in an earlier read, and another writer may have added a row
        // since, so each is tested again inside the write transaction.
        if (tx.fetch_one<VKOIcon>(platform::entity::key("mail") == key)) continue;
        tx.insert<VKOIcon>()->set_mail(key);
    }
}

}  // namespace

// Tries the read connection first and finishes there when the row exists, which spares known
// addresses the write transaction. For a new address the base class runs data() in one.
void VKOIconGetDataOperation::execute() {
    if (!mail || !user_name) throw VKOError(operation_error::invalid_input);
    auto stack = platform::entity::stack::default_stack();
    if (!stack || !stack->has_store()) throw VKOError(data_error::missing_transaction);
    const std::string key = normalized_address(*mail);
    auto found = icon_row_reader::shared().read(*stack, {{key, normalized_address(*user_name)}});
    if (found.front()) return finish(std::move(*found.front()), nullptr);
    VKODataOperation<VKOIconFetch>::execute();
}

VKOIconFetch VKOIconGetDataOperation::data(platform::entity::transaction& tx) {
    if (!mail || !user_name) throw VKOError(operation_error::invalid_input);
    const std::string key = normalized_address(*mail);
    // Read again, because a row may have appeared since execute() looked; if so, its recorded
    // source is used.
    auto row = tx.fetch_one<VKOIcon>(platform::entity::key("mail") == key);
    if (!row) insert_icon_rows(tx, {key});
    // A row just inserted is not passed on: `row` is still null here, which gives the same not
    // valid record as a row without a fetch.
    return record_for(key, normalized_address(*user_name), row.get());
}

// Handles the requests in three passes: sort out the incomplete ones, read the rows of the others
// together, then insert what is missing and answer. A failing read throws and fails the whole
// batch, while a failing insert touches just the requests that needed it.
void VKOIconBatchGetOperation::execute() {
    auto stack = platform::entity::stack::default_stack();
    if (!stack || !stack->has_store()) throw VKOError(data_error::missing_transaction);
    auto results = std::make_shared<std::vector<VKOGetIconResult>>(icon_infos.size());
    // Maps positions in `keys` and `records` back to requests. With three requests of which the
    // second has no name, asked is {0, 2}, so record 1 belongs to result 2.
    std::vector<std::size_t> asked;
    std::vector<std::pair<std::string, std::string>> keys;
    for (std::size_t i = 0; i < icon_infos.size(); ++i) {
        const auto& info = icon_infos[i];
        (*results)[i].ir_mail = info.mail.value_or("");
        if (!info.mail || !info.user_name) {
            (*results)[i].ir_error = VKOError(operation_error::invalid_input);
            continue;
        }
        asked.push_back(i);
        keys.emplace_back(normalized_address(*info.mail), normalized_address(*info.user_name));
    }
    auto records = std::make_shared<std::vector<std::optional<VKOIconFetch>>>(
        icon_row_reader::shared().read(*stack, keys));

    auto self = std::static_pointer_cast<VKOIconBatchGetOperation>(shared_from_this());
    // Copies of this callback travel through the writer and the queue. They share results and
    // records through pointers, and `self` keeps the operation alive until the answers are in. It
    // may run once, since it moves the results out.
    auto answer_all = [self, results, records, asked, keys](std::optional<VKOError> insert_error) {
        for (std::size_t n = 0; n < asked.size(); ++n) {
            auto& result = (*results)[asked[n]];
            const auto& record = (*records)[n];
            // An insert error is reported just where a row was missing; requests whose row was
            // read are answered as usual.
            if (!record && insert_error) {
                result.ir_error = insert_error;
                continue;
            }
            result = VKOIconGetDiskOperation::answer(
                self->icon_infos[asked[n]],
                record ? *record : record_for(keys[n].first, keys[n].second, nullptr));
        }
        self->finish(std::move(*results), nullptr);
    };

    std::vector<std::string> missing;
    for (std::size_t n = 0; n < keys.size(); ++n)
        if (!(*records)[n]) missing.push_back(keys[n].first);
    // Without new addresses the answers are made right here, with no write transaction.
    if (missing.empty()) return answer_all(std::nullopt);
    // The disk work runs back on the look-up's own thread, not the writer's.
    stack->perform_write(
        [missing = std::move(missing)](platform::entity::transaction& tx) {
            insert_icon_rows(tx, missing);
        },
        [answer_all](std::exception_ptr error) {
            // A null exception pointer means the insert succeeded.
            std::optional<VKOError> failure;
            if (error) failure = error_of(error);
            platform::global_queue().async([answer_all, failure] { answer_all(failure); });
        });
}

void VKOIconGetDiskOperation::execute() {
    // The previous step's record wins over an icon_fetch set by the caller.
    if (auto previous = previous_result_as<VKOIconFetch>()) icon_fetch = std::move(previous);
    if (!icon_fetch || !icon_info || !icon_info->mail || !icon_info->user_name)
        throw VKOError(operation_error::invalid_input);
    finish(answer(*icon_info, *icon_fetch), nullptr);
}

// Takes the record by value because storage_icon changes its domain while searching. ir_mail
// repeats the request's address, not the row's. A recorded source whose file cannot be read gives
// an answer without a picture, not the initials, which lets the manager tell the two cases apart.
VKOGetIconResult VKOIconGetDiskOperation::answer(const VKOGetIconInfo& request,
                                                 VKOIconFetch record) {
    VKOGetIconResult answer;
    answer.ir_mail = request.mail.value_or("");
    std::optional<VKOImagePath> found;
    if (!record.valid) {
        answer.ir_person = true;
        if (request.person_module && request.mail && request.user_name)
            found =
                request.person_module->person_image(*request.mail, *request.user_name, request.bw);
    } else if (record.icon_type == icon_module_type::icon_storage) {
        found = storage_icon(request, record);
        // storage_icon has left the last domain it tried in the record. When the mail has no
        // single "@" it set none, and this call looks for a file named after the whole address.
        if (!found) found = disk_icon(request, record);
    } else {
        found = disk_icon(request, record);
    }
    if (found) {
        answer.ir_image = found->image;
        answer.ir_path = found->path;
    }
    return answer;
}

// Finds the file of one record and decodes it; a missing path, a missing file and an undecodable
// one all give none.
std::optional<VKOImagePath> VKOIconGetDiskOperation::disk_icon(const VKOGetIconInfo& request,
                                                               const VKOIconFetch& record) {
    std::optional<std::string> candidate;
    // The record does not name the Google account the photo came from, so the account folders are
    // searched and the first with the file wins. Their order is whatever the file system gives.
    // The file name must be built just as icon_file_path builds it.
    if (record.icon_type == icon_module_type::icon_gmail) {
        if (!record.mail || !request.gmail_path || !request.icon_extension) return std::nullopt;
        const std::string file = encoded_file_name(*record.mail) + (request.bw ? ".bw" : "") + "." +
                                 *request.icon_extension;
        std::error_code ec;
        fs::directory_iterator entries(*request.gmail_path, ec);
        if (ec) return std::nullopt;
        for (const auto& entry : entries) {
            const std::string name = entry.path().filename().string();
            if (name.empty() || name.front() == '.') continue;
            const fs::path path = entry.path() / file;
            if (fs::is_regular_file(path, ec)) {
                candidate = path.string();
                break;
            }
        }
    } else if (request.icon_path && request.icon_extension) {
        candidate = icon_file_path(*request.icon_path, *request.icon_extension, record, request.bw);
    }
    if (!candidate) return std::nullopt;
    auto image = read_icon_file(*candidate);
    if (!image) return std::nullopt;
    return VKOImagePath{image, *candidate};
}

std::optional<VKOImagePath> VKOIconGetDiskOperation::storage_icon(const VKOGetIconInfo& request,
                                                                  VKOIconFetch& record) {
    if (!record.mail) return std::nullopt;
    if (auto reduced = reduced_mail_domain(*record.mail)) {
        record.domain = reduced;
        if (auto found = disk_icon(request, record)) return found;
    }
    if (auto domain = mail_domain(*record.mail)) {
        record.domain = domain;
        return disk_icon(request, record);
    }
    return std::nullopt;
}
