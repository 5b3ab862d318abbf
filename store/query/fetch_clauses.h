// The shared fetch descriptions of accounts, folders, contacts and push
// tokens. The builders keep no state and may run on any thread; the
// operations that take a transaction fetch in it and pass its errors on.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "Core/config/environment.h"
#include "platform/entity/predicate.h"
#include "platform/entity/stack.h"
#include "store/model/model.h"

// A fetch description with its tweaks.
struct VKOFetchClauses {
    platform::entity::fetch_request request;
    // Rows a list reads at a time (0: all at once).
    std::int64_t batch_size = 0;
};

class VKOAccountQueryUtility {
  public:
    // Accounts by `order`; with type none and without the all-accounts flag,
    // every account but the all-accounts entry.
    static VKOFetchClauses account_clauses(bool include_all_accounts, account_type type,
                                           account_state state, std::optional<bool> alias);
    // The all-accounts entry, if stored.
    static std::shared_ptr<VKOAccount> fetch_account_of_type(platform::entity::transaction& tx);
    // Trims blanks and tabs (not line ends), lower-cases, matches `mail` exactly.
    static std::shared_ptr<VKOAccount> fetch_account_by_mail(const std::string& address,
                                                             platform::entity::transaction& tx);
    // The form account addresses are stored and compared in: blanks and tabs
    // trimmed from both ends, lower case.
    static std::string normalized_mail(std::string_view address);
};

class VKOFolderQueryUtility {
  public:
    // Mode 0: all the account's folders; 1: all but the inbox; other: its
    // visible folders. Without an account, no folder. By type, then path.
    static VKOFetchClauses folder_clauses(const std::shared_ptr<VKOAccount>& account, int mode);
};

class VKOContactQueryUtility {
  public:
    // Case- and accent-insensitive match on address or full name, best rank
    // first; an empty text matches no contact with an address.
    static VKOFetchClauses contact_search_clauses(const std::string& text,
                                                  std::optional<std::int64_t> limit);
};

class VKOApnTokenQueryUtility {
  public:
    // The newest stored row of this token and environment, if any.
    static std::shared_ptr<VKOApnToken> apn_token_clauses(const std::string& token,
                                                          VKOEnvironment environment,
                                                          platform::entity::transaction& tx);
};
