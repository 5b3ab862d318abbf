// Stand-ins for assistive technologies of what a layer widget draws.
//
// The layers are painted into one picture, and GTK 4.8 gives a widget no way
// to report accessible children that are not widgets. So every accessible
// layer in view (accessibility.h) gets a child widget that draws nothing and
// takes no input, placed over the layer, with the layer's role, name and
// states. The child widgets are pooled per role and reused as rows scroll;
// those no longer needed are marked hidden, which takes them out of the tree
// without resizing the window. A layer's stand-in is the parent of the
// stand-ins of the accessible layers below it (a list's rows, a row's buttons).
// Screen readers learn of focus only from real keyboard focus, so the owner
// hands its focus to the stand-in of the item the keys go to (the lead row).
#pragma once

#include <memory>

typedef struct _GtkWidget GtkWidget;

namespace platform {

class layer;

class layer_accessibility {
  public:
    explicit layer_accessibility(GtkWidget* owner);
    ~layer_accessibility();
    layer_accessibility(const layer_accessibility&) = delete;
    layer_accessibility& operator=(const layer_accessibility&) = delete;

    // Brings the stand-ins in step with the tree (null: none shown).
    void update(const layer* root);
    // The stand-in of the item the keys go to at the last update (none: the
    // owner itself takes them).
    GtkWidget* focus_target() const { return focus_; }
    // Gives the owner's stand-in children their places; from its size_allocate.
    void allocate();
    // Takes every stand-in away; a widget must have no children left when
    // GTK disposes of it.
    void clear();

  private:
    struct item;
    GtkWidget* owner_;
    std::unique_ptr<item> top_;
    GtkWidget* focus_ = nullptr;
};

}  // namespace platform
