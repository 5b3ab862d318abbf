// The entity model "Kova": every entity class, and the model description the
// data stack is built from.
#pragma once

#include <memory>

#include "platform/entity/model.h"
#include "store/model/account.h"
#include "store/model/action.h"
#include "store/model/address.h"
#include "store/model/alias.h"
#include "store/model/apn_token.h"
#include "store/model/attachment.h"
#include "store/model/base.h"
#include "store/model/contact.h"
#include "store/model/enums.h"
#include "store/model/folder.h"
#include "store/model/icon.h"
#include "store/model/local_attachment.h"
#include "store/model/local_message.h"
#include "store/model/message.h"
#include "store/model/message_id.h"
#include "store/model/saved_search.h"
#include "store/model/search_suggestion.h"
#include "store/model/signature.h"
#include "store/model/signature_attachment.h"
#include "store/model/temp_attachment.h"
#include "store/model/temp_message.h"
#include "store/model/thread.h"
#include "store/model/thread_sort.h"

// The version of the model; raise it with every change of the entities.
inline constexpr int kova_model_version = 5;

std::shared_ptr<const platform::entity::model> kova_model_ptr();
const platform::entity::model& kova_model();
