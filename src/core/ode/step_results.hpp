// Results of the single-step integrators, as the Python result classes hold them.
#pragma once

#include <vector>

namespace orvik {

struct StepResult {
    std::vector<double> y_new;
    double error = 0.0;
    double h_next = 0.0;
};

struct CowellResult {
    std::vector<double> x_new;  // positions only
    double error = 0.0;
    double h_next = 0.0;
    std::vector<std::vector<double>> history;  // rolled buffer for the next call
};

struct MultistepResult {
    std::vector<double> y_new;
    double error = 0.0;
    double h_next = 0.0;
    std::vector<std::vector<double>> history;  // rolled buffer for the next call
};

}  // namespace orvik
