// What every way of starting the lab runs first: the scripts it names, in order, then its -c
// commands. Written once for the lab itself and for the modes that set a machine up before
// real programs come (bridge, serve).
#pragma once

#include <string>
#include <vector>

namespace lab {

class Lab;
class Session;

struct SetupSteps {
    std::vector<std::string> scripts;   // lab scripts ("-" for standard input)
    std::vector<std::string> commands;  // -c texts, each with commands separated by ';'

    bool empty() const { return scripts.empty() && commands.empty(); }
    // The status of the first script or command text that failed, or 0 once all ran. A 'quit'
    // among them ends the steps there, successfully.
    int run(Lab& lab, Session& session) const;
};

}  // namespace lab
