/*
 * Sets up an in-memory machine, a registry plus system information, on which the entry code can
 * run, and gives the value set that a fresh entry should end up with. EntryFixture fills the
 * system side and leaves the registry empty; a test then passes env to the code and reads the
 * result back from registry. CreationValues takes the texts that depend on the machine, and
 * FixtureCreationValues supplies them for this one.
 */
#pragma once

#include <gtest/gtest.h>

#include <string>

#include "entry.h"
#include "memory/memory_registry.h"
#include "memory/memory_system_info.h"

namespace config::testing {

inline const std::string kRoot = "Software\\PassThruSupport.04.04";
inline const std::string kEntry = kRoot + "\\Korvane - Dravik";
inline const std::string kInstall = "C:\\Program Files\\Korvane\\Dravik 5";
inline const std::string kWorkDir = "C:\\Work";

using Value = MemoryRegistry::Value;
using ValueSet = MemoryRegistry::ValueSet;

inline Value Sz(const std::string& text) { return Value{kRegSz, TextData(text)}; }
inline Value Dw(std::uint32_t number) { return Value{kRegDword, DwordData(number)}; }

// A machine with the install INI file in place and the utility started from C:\Work.
class EntryFixture : public ::testing::Test {
public:
    EntryFixture() {
        system.currentDirectory = kWorkDir;
        // Both INI files name the same install directory, so a test can switch to the 32-bit build
        // without more setup.
        system.PutIni("C:\\Windows\\j2534d64.INI", "DefaultDirectory", "PresentPath", kInstall);
        system.PutIni("C:\\Windows\\j2534d32.INI", "DefaultDirectory", "PresentPath", kInstall);
    }

    // Public because the setup functions in the case tables lie outside the class and reach the
    // fixture through a reference.
    void PutDevice(const std::string& path, const std::string& vendor = "Korvane",
                   const std::string& name = "Dravik") {
        registry.PutText(path, "Vendor", vendor);
        registry.PutText(path, "Name", name);
    }

protected:
    MemoryRegistry registry;
    MemorySystemInfo system;
    // Declared last: members are initialised in declaration order, and env is built from registry
    // and system.
    EntryEnv env{registry, system, kBuild64};
};

// Every value creation writes, for the 64-bit build, with the texts that depend on the machine.
inline ValueSet CreationValues(const std::string& configApplication, const std::string& functionLibrary,
                               const std::string& productVersion, const std::string& loggingDirectory) {
    // FTCAN J1962 Pins 1, 9 has no row here: creation writes that pair under its DWCAN name, and
    // saving the settings adds the other one.
    return {
        {"ConfigApplication", Sz(configApplication)},
        {"FunctionLibrary", Sz(functionLibrary)},
        {"IPAddress", Sz("192.168.1.1")},
        {"Vendor", Sz("Korvane")},
        {"Name", Sz("Dravik")},
        {"PortNum", Dw(7000)},
        {"CAN", Dw(6)},
        {"ISO15765", Dw(6)},
        {"CAN_PS", Dw(3)},
        {"ISO15765_PS", Dw(3)},
        {"SWCAN_ISO15765_PS", Dw(1)},
        {"SWCAN_PS", Dw(1)},
        {"J1939_PS", Dw(3)},
        {"CAN_FD_PS", Dw(4)},
        {"FT_ISO15765_PS", Dw(1)},
        {"FT_CAN_PS", Dw(1)},
        {"CAN_CH1", Dw(1)}, {"CAN_CH2", Dw(1)}, {"CAN_CH3", Dw(1)},
        {"CAN_CH4", Dw(1)}, {"CAN_CH5", Dw(1)}, {"CAN_CH6", Dw(1)},
        {"ISO15765_CH1", Dw(1)}, {"ISO15765_CH2", Dw(1)}, {"ISO15765_CH3", Dw(1)},
        {"ISO15765_CH4", Dw(1)}, {"ISO15765_CH5", Dw(1)}, {"ISO15765_CH6", Dw(1)},
        {"CAN_FD_CH1", Dw(1)}, {"CAN_FD_CH2", Dw(1)}, {"CAN_FD_CH3", Dw(1)},
        {"CAN_FD_CH4", Dw(1)}, {"CAN_FD_CH5", Dw(1)}, {"CAN_FD_CH6", Dw(1)},
        {"FT_CAN_CH1", Dw(1)},
        {"FT_ISO15765_CH1", Dw(1)},
        {"SWCAN_ISO15765_CH1", Dw(1)},
        {"SWCAN_CH1", Dw(1)},
        {"LIN_CH1", Dw(1)},
        {"LIN_CH2", Dw(1)},
        {"TimeStampResolution (microseconds)", Dw(10)},
        {"APIVersion", Sz("04.04")},
        {"ProductVersion", Sz(productVersion)},
        {"Logging", Dw(0)},
        {"LoggingDirectory", Sz(loggingDirectory)},
        {"DWCAN J1962 Pins 6, 14", Dw(1)},
        {"DWCAN J1962 Pins 3, 11", Dw(2)},
        {"DWCAN J1962 Pins 12, 13", Dw(3)},
        {"DWCAN J1962 Pins 1, 9", Dw(4)},
    };
}

// The values of a fresh entry on the fixture's machine.
inline ValueSet FixtureCreationValues() {
    // The program path starts from the current directory, the logging directory is the INI's
    // install path, and the version is 04.04 because the fixture stores no version resource.
    return CreationValues(kWorkDir + "\\DravikConfig64.exe", "C:\\Windows\\system32\\j2534d64.dll", "04.04",
                          kInstall);
}

}  // namespace config::testing
