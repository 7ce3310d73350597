#pragma once
// A rack simulator (tests/harness/racksim) for the serial port tests, in a
// temporary folder of its own. Its line is left with the kernel's cooked
// defaults (echo, canonical input, CR/LF mapping, XON/XOFF): the port under
// test has to make it fully raw itself, or the bytes change on the way.

#include <gtest/gtest.h>
#include <stdlib.h>

#include <filesystem>
#include <memory>
#include <string>

#include "rack_sim.hpp"

namespace vqt::test {

class SimRack {
public:
    explicit SimRack(bool rack_grammar = false) {
        std::string tmpl = (std::filesystem::temp_directory_path() / "vqt-serial-XXXXXX").string();
        if (::mkdtemp(tmpl.data())) dir_ = tmpl;
        racksim::Options o;
        o.link = dir_ / "rack0";
        o.raw = false;
        o.rack = rack_grammar;
        auto sim = racksim::RackSim::start(std::move(o));
        if (!sim) {
            ADD_FAILURE() << "rack simulator: " << sim.error();
            return;
        }
        sim_ = std::move(*sim);
    }
    ~SimRack() {
        sim_.reset();
        std::error_code ec;
        if (!dir_.empty()) std::filesystem::remove_all(dir_, ec);
    }
    SimRack(const SimRack&) = delete;
    SimRack& operator=(const SimRack&) = delete;

    explicit operator bool() const { return static_cast<bool>(sim_); }
    racksim::RackSim& operator*() const { return *sim_; }
    racksim::RackSim* operator->() const { return sim_.get(); }
    // The stable link the application opens.
    std::string path() const { return sim_->link().string(); }

private:
    std::filesystem::path dir_;
    std::unique_ptr<racksim::RackSim> sim_;
};

}  // namespace vqt::test
