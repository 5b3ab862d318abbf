/*
 * Builds constraints that tie a layer's edges, centre or size to its superlayer or to a named
 * sibling. The sizing, pinning, centring and placing helpers end in one of two builders, which
 * prepare the superlayer, add the constraint and return it. Callers give margins and spacing as
 * plain distances, and the helpers choose the sign of the stored offset. update_constraint later
 * swaps an identified constraint for a changed copy.
 */
#include "toolkit/layers/constraints.h"

#include "Core/logging/log.h"

using platform::constraint_attribute;

namespace {

// The manager goes on the superlayer, not on the layer that carries the constraint. One that is
// already there is left alone, so this can run for each constraint.
void ensure_layout_manager(platform::layer& l) {
    if (auto* super = l.superlayer(); super && !super->has_layout_manager()) {
        super->set_has_layout_manager(true);
    }
}

// Takes scale before offset, while equal_superlayer_width and equal_superlayer_height take offset
// before scale; they swap the two when calling.
constraint_ptr add_plain(platform::layer& l, constraint_attribute attribute, std::string source,
                         constraint_attribute source_attribute, double scale, double offset) {
    ensure_layout_manager(l);
    auto c = std::make_shared<platform::constraint>(attribute, std::move(source), source_attribute,
                                                    scale, offset);
    l.add_constraint(c);
    return c;
}

// Without an identifier the constraint still works, but update_constraint can never match it, as
// an empty optional is not equal to any string.
constraint_ptr add_identified(platform::layer& l, constraint_attribute attribute,
                              std::string source, constraint_attribute source_attribute,
                              double offset, std::optional<std::string> identifier) {
    ensure_layout_manager(l);
    auto c = std::make_shared<LMNCAConstraint>(attribute, std::move(source), source_attribute, 1.0,
                                               offset, std::move(identifier));
    l.add_constraint(c);
    return c;
}

const char* const superlayer = "superlayer";

}  // namespace

// The copy keeps the identifier, so it can be found and replaced again. With scale 1.0 and offset
// -8, passing no scale and an offset of -20 gives 1.0 and -20.
std::shared_ptr<LMNCAConstraint> LMNCAConstraint::copy_changing(
    std::optional<double> scale, std::optional<double> offset) const {
    return std::make_shared<LMNCAConstraint>(attribute(), source_name(), source_attribute(),
                                             scale.value_or(this->scale()),
                                             offset.value_or(this->offset()), ca_identifier);
}

constraint_ptr equal_superlayer_width(platform::layer& l, double offset, double scale) {
    return add_plain(l, constraint_attribute::width, superlayer, constraint_attribute::width, scale,
                     offset);
}

constraint_ptr equal_superlayer_height(platform::layer& l, double offset, double scale) {
    return add_plain(l, constraint_attribute::height, superlayer, constraint_attribute::height,
                     scale, offset);
}

constraint_ptr fill_superlayer_width(platform::layer& l) {
    return equal_superlayer_width(l, 0.0, 1.0);
}

constraint_ptr pin_min_x(platform::layer& l, double margin) {
    return add_plain(l, constraint_attribute::min_x, superlayer, constraint_attribute::min_x, 1.0,
                     margin);
}

// The margin is negated to point inwards: in a superlayer 200 wide, a margin of 10 puts the right
// edge at 190.
constraint_ptr pin_max_x(platform::layer& l, double margin) {
    return add_plain(l, constraint_attribute::max_x, superlayer, constraint_attribute::max_x, 1.0,
                     -margin);
}

constraint_ptr pin_min_y(platform::layer& l, std::optional<std::string> identifier, double margin) {
    return add_identified(l, constraint_attribute::min_y, superlayer, constraint_attribute::min_y,
                          margin, std::move(identifier));
}

// The stored offset is the negated margin. To change the margin to 12 later, update_constraint
// must be given an offset of -12, since it stores the value as it comes.
constraint_ptr pin_max_y(platform::layer& l, std::optional<std::string> identifier, double margin) {
    return add_identified(l, constraint_attribute::max_y, superlayer, constraint_attribute::max_y,
                          -margin, std::move(identifier));
}

constraint_ptr center_x_in_superlayer(platform::layer& l, double offset) {
    return add_plain(l, constraint_attribute::mid_x, superlayer, constraint_attribute::mid_x, 1.0,
                     offset);
}

constraint_ptr center_y_in_superlayer(platform::layer& l, double offset) {
    return add_plain(l, constraint_attribute::mid_y, superlayer, constraint_attribute::mid_y, 1.0,
                     offset);
}

// The sibling's name is read now, so renaming the sibling later does not update the constraint.
// With the sibling's minX at 120 and a spacing of 8, maxX is 112; a later update of the offset
// must be negative too.
constraint_ptr place_before_sibling(platform::layer& l, const platform::layer& sibling,
                                    std::optional<std::string> identifier, double spacing) {
    return add_identified(l, constraint_attribute::max_x, sibling.name(),
                          constraint_attribute::min_x, -spacing, std::move(identifier));
}

// With the sibling's maxX at 120 and a spacing of 8, minX is 128. Being a plain constraint, it
// cannot be changed through update_constraint.
constraint_ptr place_after_sibling(platform::layer& l, const platform::layer& sibling,
                                   double spacing) {
    return add_plain(l, constraint_attribute::min_x, sibling.name(), constraint_attribute::max_x,
                     1.0, spacing);
}

// Pinning opposite edges fixes the size as well as the position, so no width or height constraint
// is needed.
void fill_superlayer(platform::layer& l) {
    pin_min_y(l, std::nullopt, 0.0);
    pin_max_y(l, std::nullopt, 0.0);
    pin_min_x(l, 0.0);
    pin_max_x(l, 0.0);
}

void update_constraint(platform::layer& l, const std::string& identifier,
                       std::optional<double> scale, std::optional<double> offset) {
    // This is a copy of the layer's list; the change takes effect only when set_constraints hands
    // it back.
    auto list = l.constraints();
    for (auto& c : list) {
        // Plain constraints fail the cast and are passed over.
        const auto* identified = dynamic_cast<const LMNCAConstraint*>(c.get());
        if (identified && identified->ca_identifier == identifier) {
            // The old object is replaced, not altered, so a pointer a caller kept from pin_min_y,
            // for example, no longer refers to the constraint in the list.
            c = identified->copy_changing(scale, offset);
            l.set_constraints(std::move(list));
            return;
        }
    }
    log_warn("cannot find contraint " + identifier);
}
