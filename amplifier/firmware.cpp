// The running firmware of both CPUs, as the tool meets it:
//   host -> CPU  0x00 at 9600..57600        CPU -> host  0x00 at that rate
//   host -> DISP "WriteCont\n"              DISP -> host "DISP\n", then relays to CONTROL in boot mode
//   host -> DISP "WriteFlash\n"             DISP -> host "DISP\n", then relays to the CONTROL firmware
//   host -> CONT "WriteFlash\n"             CONT -> host "CONT\n", then the decoder flash (decoder_flash.cpp)
#include <algorithm>
#include <iterator>

#include "amplifier/model.h"

namespace amplifier {

namespace {

constexpr std::uint8_t kAdjustByte = 0x00;
constexpr std::uint32_t kFirmwareRates[] = {9600, 19200, 38400, 57600};
constexpr char kWriteCont[] = "WriteCont\n";
constexpr char kWriteFlash[] = "WriteFlash\n";
constexpr char kDisplayName[] = "DISP";
constexpr char kControlName[] = "CONT";
constexpr std::uint8_t kNameEnd = '\n';  // the fifth byte of the name reply
constexpr std::uint8_t kLineEnd = '\n';
constexpr std::size_t kMaxCommandLine = 32;

bool IsFirmwareRate(std::uint32_t rate) {
    return std::find(std::begin(kFirmwareRates), std::end(kFirmwareRates), rate) != std::end(kFirmwareRates);
}

std::vector<std::uint8_t> NameReply(const char* name) {
    std::vector<std::uint8_t> v(name, name + kNameLength);
    v.push_back(kNameEnd);
    return v;
}

}  // namespace

const char* CpuName(Target cpu) { return cpu == Target::kDisplay ? kDisplayName : kControlName; }

void Model::FirmwareReady(Cpu& c, Micros t) {
    c.state = CpuState::kFirmware;
    c.rate = kFirmwareInitialRate;
    transcript.Note(t, c.id, Happening::kFirmwareReady);
}

bool Model::FirmwareAdjusts(const Cpu& c, const TxByte& b) const {
    const bool taking_decoder = c.id == Target::kControl && decoder.state != DecoderState::kIdle;
    return c.state == CpuState::kFirmware && !taking_decoder && b.frame_ok && b.byte == kAdjustByte &&
           IsFirmwareRate(b.rate);
}

// A 0x00 at one of the firmware's rates moves its channel to that rate.
void Model::FirmwareAdjust(Cpu& c, const TxByte& b) {
    c.rate = b.rate;
    c.line.clear();
    Reply(c, c.id, Exchange::kBitRate, NextOccurrence(c.id, Exchange::kBitRate), {kAdjustByte},
          b.end + tm.firmware_reply);
}

void Model::FirmwareByte(Cpu& c, std::uint8_t v, Micros t) {
    if (c.id == Target::kControl && decoder.state != DecoderState::kIdle) {
        if (decoder.state == DecoderState::kTakingBlocks) DecoderByte(v, t);
        return;
    }
    CommandByte(c, v, t);
}

// Bytes collect into a line; a line feed ends a command, compared exactly.
void Model::CommandByte(Cpu& c, std::uint8_t v, Micros t) {
    c.line.push_back(static_cast<char>(v));
    if (v != kLineEnd) {
        if (c.line.size() > kMaxCommandLine) c.line.clear();
        return;
    }
    const std::string line = std::move(c.line);
    c.line.clear();
    const bool cont = line == kWriteCont;
    const bool flash_cmd = line == kWriteFlash;
    if (c.id == Target::kDisplay && (cont || flash_cmd)) {
        const Micros done = Reply(c, c.id, Exchange::kName, NextOccurrence(c.id, Exchange::kName),
                                  NameReply(kDisplayName), t + tm.firmware_reply);
        const Relay to = cont ? Relay::kToControlBoot : Relay::kToControlFirmware;
        ScheduleFor(c, done, [this, &c, to](Micros when) {
            if (c.state == CpuState::kFirmware && relay == Relay::kNone) StartRelay(to, when);
        });
    } else if (c.id == Target::kControl && flash_cmd) {
        const Micros done = Reply(c, c.id, Exchange::kName, NextOccurrence(c.id, Exchange::kName),
                                  NameReply(kControlName), t + tm.firmware_reply);
        decoder.state = DecoderState::kErasing;
        const std::uint64_t epoch = ++decoder.epoch;
        ScheduleFor(c, done, [this, epoch](Micros when) {
            if (epoch == decoder.epoch) StartDecoderErase(when);
        });
    }
}

// The relay is a switch: the host then talks to the CONTROL CPU directly.
void Model::StartRelay(Relay to, Micros t) {
    if (to == Relay::kToControlBoot) ResetCpu(control(), t, AfterReset::kBoot);
    relay = to;
    transcript.Note(t, Target::kDisplay, Happening::kRelayStart);
}

void Model::EndRelay(Micros t) {
    relay = Relay::kNone;
    display().line.clear();
    transcript.Note(t, Target::kDisplay, Happening::kRelayEnd);
}

}  // namespace amplifier
