// The thin strips that slide over the edges of the thread list: the empty
// strip at the top of Trash and Spam with its "Empty" button, the syncing
// strip while a refresh or a load-more runs, the no-connection strip while
// the network is unreachable, and the sending strip while a message is on
// its way. The list hosts them, sizes them and moves them in and out; each
// controller here only builds its strip and its texts. Main thread only.
#pragma once

#include <memory>
#include <optional>
#include <string>

#include "toolkit/controllers/lmn_ns_view_controller.h"
#include "toolkit/layers/button_view.h"
#include "toolkit/layers/label_view.h"
#include "toolkit/layers/shape_views.h"

class VKOFolder;
class VKOActionShadow;

class LMNEmptyViewControllerProtocol {
  public:
    virtual ~LMNEmptyViewControllerProtocol() = default;
    virtual void empty_folder(const std::shared_ptr<VKOFolder>& folder) = 0;
};

class LMNEmptyViewController : public LMNViewController {
  public:
    std::weak_ptr<LMNEmptyViewControllerProtocol> empty_delegatex;
    std::shared_ptr<VKOFolder> last_folder;
    const std::shared_ptr<LMNLabelView> empty_label = LMNView::make<LMNLabelView>();
    const std::shared_ptr<LMNButtonView> empty_btn = LMNView::make<LMNButtonView>();

    void view_did_load(LMNViewControllerView& root) override;
    // "Trash" or "Spam" for those folders; any other leaves the text.
    virtual void update_label();
    // The button's click: the list's cleaner empties the strip's folder.
    void empty_action();
};

class LMNSyncingViewController : public LMNViewController {
  public:
    bool loading_more = false;
    std::shared_ptr<VKOFolder> last_syncing_folder;
    const std::shared_ptr<LMNLabelView> sync_label = LMNView::make<LMNLabelView>();
    const std::shared_ptr<LMNGradientView> gradientLayer = LMNView::make<LMNGradientView>();

    void view_did_load(LMNViewControllerView& root) override;
    // Gradient and text colours for the appearance, the text for loading_more.
    virtual void update_label();
    void dark_mode_changed(bool dark) override;
};

class LMNNoConnectionViewController : public LMNViewController {
  public:
    const std::shared_ptr<LMNLabelView> no_conenction_label = LMNView::make<LMNLabelView>();
    const std::shared_ptr<LMNGradientView> gradientLayer = LMNView::make<LMNGradientView>();

    // The colours are those of the appearance at this moment.
    void view_did_load(LMNViewControllerView& root) override;
};

// The sending strip: the subject of the message on its way and the upload's
// percentage, with a "Cancel" button that stops the send (during the send
// delay, before anything reached Gmail).
class LMNSendingViewController : public LMNViewController {
  public:
    const std::shared_ptr<LMNLabelView> empty_label = LMNView::make<LMNLabelView>();
    const std::shared_ptr<LMNButtonView> empty_btn = LMNView::make<LMNButtonView>();

    void view_did_load(LMNViewControllerView& root) override;
    // The send to show, or none to clear the strip. The previous send stops
    // reporting its upload here.
    void set_action_shadow(std::shared_ptr<VKOActionShadow> action);
    const std::shared_ptr<VKOActionShadow>& action_shadow() const { return action_shadow_; }
    // From any thread: the subject (cut to 15 characters and "..."), then a
    // blank and the text when there is one; the label changes on the main
    // queue.
    void show_progress(std::optional<std::string> text);
    // Cancels the running operation of the send, when it still runs.
    void act_cancel_send();

  private:
    std::shared_ptr<VKOActionShadow> action_shadow_;
};
