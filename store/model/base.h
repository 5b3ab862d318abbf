// The abstract base of every entity: identity and dates.
#pragma once

#include "store/model/entity_macros.h"

class VKOBase : public ::platform::entity::object {
    VKO_ENTITY(VKOBase)
    VKO_STRING(zguid)
    VKO_DATE(createDate)
    VKO_DATE(updateDate)

  protected:
    // New UUID and both dates, written without registering a change.
    void awake_from_insert() override;
    // Moves updateDate to the save time unless it was set in this change.
    void will_save(const ::platform::entity::key_set& changed) override;
};
