#include "peers/classroom_sender.h"

#include "peers/classroom_net.h"

namespace peers {

broadcast::BroadcasterDeps classroom_sender(shell::Constants& c, broadcast::SbState& state) {
  broadcast::BroadcasterDeps d;
  d.session.constants = &c;
  d.session.state = &state;
  d.session.log = std::make_shared<broadcast::BroadcastLog>(false, "", "", "", "");
  d.session.port = 8900;
  d.teacher_ip = [] { return std::string(ClassroomNet::kTeacher); };
  return d;
}

}  // namespace peers
