#include "app/error_table.h"

const ErrorEntry kErrorTable[kErrorCount] = {
    {"Can not open RS232-C port !", "Communication error"},          // 0
    {"Can not write to RS232-C port !", "Communication error"},      // 1
    {"Check COM-PORT Connection !", "Communication error"},          // 2
    {"Flash memory erase error !", "Flash Memory error"},            // 3
    {"No response from CPU", "Communication error"},                 // 4
    {"No response from CPU(size)", "Communication error"},           // 5
    {"Bad response value (size)", "Communication error"},            // 6
    {"Writing program verify error", "Communication error"},         // 7
    {"Bad response value (End AA)", "Communication error"},          // 8
    {"ReadFile() is failed", "File error"},                          // 9
    {"Comm port read error !", "Comm Port Error"},                   // 10
    {"File Format Error !", "File Error"},                           // 11
    {"Reply data check sum error !", "VERIFY ERROR"},                // 12
    {"Can not negociate with DISPLAY CPU !", "Communication ERROR"},  // 13
    {"Can not negociate with CONTROL CPU !", "Communication ERROR"},  // 14
    {"Can not open file !", "FILE OPEN ERROR"},                      // 15
    {"File format error !", "FILE ERROR"},                           // 16
    {"Please check \"OPTION\" !", "NO UPDATE OPTION"},               // 17
};

int ErrorCodeOfBox(std::string_view text, std::string_view caption) {
    for (int code = 0; code < kErrorCount; ++code) {
        if (text == kErrorTable[code].text && caption == kErrorTable[code].caption) return code;
    }
    return -1;
}
