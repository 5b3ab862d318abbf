// LMNAccordionView: groups stacked top to bottom, each a 36-point header
// over a table body, exactly one of them expanded. The expanded group fills
// what the other headers leave; when the view is too short for every header
// plus a 200-point body, the groups lie in a scrolling column instead and the
// expanded header is scrolled to the top.
#pragma once

#include <memory>
#include <string>
#include <vector>

#include "toolkit/controllers/lmn_ns_view_controller.h"
#include "toolkit/scroll/scroll_view.h"
#include "toolkit/table/table_view.h"

class LMNAccordionElementWrapper;

// What a group asks of the accordion.
class LMNAccordionElementEventProtocol {
  public:
    virtual ~LMNAccordionElementEventProtocol() = default;
    virtual void expand_element(const class LMNAccordionElementProtocol& element) = 0;
};

// One group: a controller whose view holds a header and a table body.
class LMNAccordionElementProtocol : public LMNViewController {
  public:
    std::weak_ptr<LMNAccordionElementWrapper> wrapper_delegatex;
    std::weak_ptr<LMNAccordionElementEventProtocol> event_delegatex;

    virtual std::shared_ptr<LMNView> button() = 0;
    virtual std::shared_ptr<LMNTableView> table_view() = 0;
    virtual void animate_to_frame(bool up, bool animated, platform::rect frame,
                                  double duration) = 0;
    virtual void select_current_folder_row() = 0;
    virtual std::string description() const { return "element"; }
};

class LMNAccordionElementWrapper {
  public:
    explicit LMNAccordionElementWrapper(std::shared_ptr<LMNAccordionElementProtocol> e)
        : element(std::move(e)) {}
    std::shared_ptr<LMNAccordionElementProtocol> element;
    bool expanded_accorddion = false;
    std::string description() const {
        return "LMNAccordionElementWrapper " + element->description();
    }
};

class LMNAccordionViewProtocol {
  public:
    virtual ~LMNAccordionViewProtocol() = default;
    virtual std::vector<std::shared_ptr<LMNAccordionElementProtocol>> accordion_elements() = 0;
    virtual bool accordion_is_current_element(const LMNAccordionElementProtocol&) = 0;
};

class LMNAccordionView : public LMNView,
                         public LMNAccordionElementEventProtocol,
                         public LMNScrollViewProtocol {
  public:
    static constexpr double header_height = 36.0;
    static constexpr double min_body = 200.0;

    bool oversize = false;
    std::weak_ptr<LMNAccordionViewProtocol> accordion_delegatex;
    const std::shared_ptr<LMNScrollView> scroll_view = LMNView::make<LMNScrollView>();
    std::vector<std::shared_ptr<LMNAccordionElementWrapper>> element_wrappers;
    long expanded_index = -1;
    double animation_time = 0.3;

    void init_view() override;
    virtual void setup_accordion();
    virtual void layout_elements();
    virtual void remove_all_elements();
    // The reload: asks the delegate for the groups and expands the current one.
    virtual void set_elements();
    virtual void manage_expand(long index, bool immediate, bool up);
    void expand_element(const LMNAccordionElementProtocol& element) override;
    void bounds_changed() override;

  private:
    void attach_element(LMNAccordionElementProtocol& element);
};
