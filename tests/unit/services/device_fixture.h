// The services fixture with the device-feature callbacks recorded: PTZ,
// remote setup, vcon, talk and the firmware upgrade.
#pragma once

#include <optional>

#include "foundation/wire.h"
#include "services_fixture.h"

namespace svctest {

struct DeviceRecorder {
    std::mutex mu;
    std::vector<int32_t> ptz, vop2p_call, ota_percent, ota_result;
    std::vector<std::string> setup_texts;  // the len bytes, plus a check of the terminator
    std::vector<uint32_t> setup_lens;
    struct Vcon {
        uint32_t channel;
        Bytes data;
    };
    std::vector<Vcon> vcon;
    void clear() {
        std::lock_guard<std::mutex> g(mu);
        ptz.clear();
        vop2p_call.clear();
        ota_percent.clear();
        ota_result.clear();
        setup_texts.clear();
        setup_lens.clear();
        vcon.clear();
    }
    size_t size_of(const std::vector<int32_t> &v) {
        std::lock_guard<std::mutex> g(mu);
        return v.size();
    }
};

inline DeviceRecorder &drec() {
    static DeviceRecorder r;
    return r;
}

inline void push_result(std::vector<int32_t> &v, int32_t r) {
    std::lock_guard<std::mutex> g(drec().mu);
    v.push_back(r);
}
inline void cb_ptz(void *, void *, int32_t r) {
    push_result(drec().ptz, r);
}
inline void cb_vop2p_call(void *, void *, int32_t r) {
    push_result(drec().vop2p_call, r);
}
inline void cb_ota_percent(void *, void *, int32_t r) {
    push_result(drec().ota_percent, r);
}
inline void cb_ota_result(void *, void *, int32_t r) {
    push_result(drec().ota_result, r);
}
inline void cb_setup(void *, void *, const char *text, uint32_t len) {
    std::lock_guard<std::mutex> g(drec().mu);
    // The text carries a terminator behind its len bytes.
    drec().setup_texts.push_back(text[len] == 0 ? std::string(text, len) : "<unterminated>");
    drec().setup_lens.push_back(len);
}
inline void cb_vcon(void *, void *, uint32_t channel, const uint8_t *data, uint64_t size) {
    std::lock_guard<std::mutex> g(drec().mu);
    drec().vcon.push_back({channel, Bytes(data, data + size)});
}

class DeviceTest : public ServicesTest {
protected:
    void SetUp() override {
        drec().clear();
        ServicesTest::SetUp();
    }
    void add_callbacks(client_callbacks_t &cbs) override {
        cbs.on_remote_setup = cb_setup;
        cbs.on_vcon_data = cb_vcon;
        if (!optional_slots) return;
        cbs.on_ptz_ctrl = cb_ptz;
        cbs.on_vop2p_call = cb_vop2p_call;
        cbs.on_ota_percent = cb_ota_percent;
        cbs.on_ota_result = cb_ota_result;
    }
    // Answers each request for which reply() gives bytes, from the send itself.
    void respond(std::function<std::optional<Bytes>(const Bytes &req)> reply) {
        orv_link_t *l = link;
        fakeorv::set_on_send([=](orv_link_t *, const std::vector<uint8_t> &bytes) {
            if (auto m = reply(bytes))
                fakeorv::fire_recv(l, m->data(), static_cast<int32_t>(m->size()), false);
        });
    }
    bool optional_slots = true;  // PTZ, talk and upgrade slots set
};

// A device answer 151: a 36-byte body whose last word is the text length,
// then the text behind the body.
inline Bytes setup2_answer(uint32_t seq, int32_t result, const std::string &text,
                           int64_t len_field = -1) {
    Bytes body(36, 0);
    put_u32le(body.data() + 32, len_field < 0 ? static_cast<uint32_t>(text.size())
                                              : static_cast<uint32_t>(len_field));
    Bytes m = tavotest::app_msg(151, seq, result, body);
    const size_t head = m.size();
    m.resize(head + text.size());
    if (!text.empty()) std::memcpy(m.data() + head, text.data(), text.size());
    return m;
}

// A device answer 81: a length word and the text inside the body.
inline Bytes setup_answer(uint32_t seq, int32_t result, const std::string &text,
                          int64_t len_field = -1) {
    Bytes body(4 + text.size(), 0);
    put_u32le(body.data(), len_field < 0 ? static_cast<uint32_t>(text.size())
                                         : static_cast<uint32_t>(len_field));
    if (!text.empty()) std::memcpy(body.data() + 4, text.data(), text.size());
    return tavotest::app_msg(81, seq, result, body);
}

}  // namespace svctest
