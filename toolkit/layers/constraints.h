// Constraint layout operations available on every layer (views and plain
// layers alike). Each installs the constraint solver on the layer's
// superlayer when it has none (a layer without a superlayer gets its
// constraint anyway; the solver applies it once the layer has one), builds one
// constraint, adds it to the layer and returns it.
//
// "superlayer" is the source name of the superlayer's bounds; a sibling is
// named by its layer name, so callers name siblings before placing them.
#pragma once

#include <optional>
#include <string>

#include "platform/layer/layer.h"

// A constraint that can be found again by its identifier and replaced.
class LMNCAConstraint : public platform::constraint {
  public:
    LMNCAConstraint(platform::constraint_attribute attribute, std::string source_name,
                    platform::constraint_attribute source_attribute, double scale, double offset,
                    std::optional<std::string> identifier)
        : platform::constraint(attribute, std::move(source_name), source_attribute, scale, offset),
          ca_identifier(std::move(identifier)) {}

    const std::optional<std::string> ca_identifier;

    // The same constraint with the given scale and offset, or the current ones.
    std::shared_ptr<LMNCAConstraint> copy_changing(std::optional<double> scale,
                                                   std::optional<double> offset) const;
};

using platform::constraint_ptr;

constraint_ptr equal_superlayer_width(platform::layer& l, double offset, double scale);
constraint_ptr equal_superlayer_height(platform::layer& l, double offset, double scale);
constraint_ptr fill_superlayer_width(platform::layer& l);
constraint_ptr pin_min_x(platform::layer& l, double margin);
constraint_ptr pin_max_x(platform::layer& l, double margin);
constraint_ptr pin_min_y(platform::layer& l, std::optional<std::string> identifier, double margin);
constraint_ptr pin_max_y(platform::layer& l, std::optional<std::string> identifier, double margin);
constraint_ptr center_x_in_superlayer(platform::layer& l, double offset);
constraint_ptr center_y_in_superlayer(platform::layer& l, double offset);
// maxX = sibling minX − spacing.
constraint_ptr place_before_sibling(platform::layer& l, const platform::layer& sibling,
                                    std::optional<std::string> identifier, double spacing);
// minX = sibling maxX + spacing.
constraint_ptr place_after_sibling(platform::layer& l, const platform::layer& sibling,
                                   double spacing);
// minY, maxY, minX, maxX to the superlayer's edges, in this order.
void fill_superlayer(platform::layer& l);
// Replaces the first identified constraint carrying `identifier` by its copy
// with the given scale and offset, in the same place of the list. Without
// one it warns "cannot find contraint <identifier>" and changes nothing.
void update_constraint(platform::layer& l, const std::string& identifier,
                       std::optional<double> scale, std::optional<double> offset);
