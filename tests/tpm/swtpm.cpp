/*
 * Manufactures a software TPM in a temporary folder and serves it on two neighbouring loopback
 * ports. The order is fixed: folder and configuration, then swtpm_setup to write the state, then
 * the swtpm process that serves this state. The constructor returns only when both ports answer,
 * so the TCTI string can be used at once. The destructor ends the process before it removes the
 * folder.
 */
#include "swtpm.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <fcntl.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <fstream>
#include <random>
#include <stdexcept>
#include <thread>

namespace vor::test {
namespace {

namespace fs = std::filesystem;

// Testing the stream after the write also catches a file that could not be opened.
void write_text(const fs::path& path, const std::string& text) {
  std::ofstream out(path);
  out << text;
  if (!out) throw std::runtime_error("cannot write " + path.string());
}

// Tries to bind and lets go at once. Another process may still take the port before swtpm does;
// the constructor then moves on to another attempt.
bool port_free(int port) {
  int fd = socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(static_cast<std::uint16_t>(port));
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  bool ok = bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0;
  close(fd);
  return ok;
}

bool port_answers(int port) {
  int fd = socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(static_cast<std::uint16_t>(port));
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  bool ok = connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0;
  close(fd);
  return ok;
}

}  // namespace

// system gives a wait status, which is unpacked here; a command ended by a signal has no exit
// status and gives -1.
int run_command(const std::string& command) {
  int status = std::system(command.c_str());
  return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

Swtpm::Swtpm() {
  std::string templ = (fs::temp_directory_path() / "vor-swtpm-XXXXXX").string();
  // mkdtemp writes the chosen name over the X characters, so the string itself holds the real path
  // afterwards.
  if (!mkdtemp(templ.data())) throw std::runtime_error("mkdtemp failed");
  folder_ = templ;
  const fs::path state = folder_ / "state";
  const fs::path ca = folder_ / "ca";
  fs::create_directories(state);
  fs::create_directories(ca);

  // Our own certificate authority folder, so nothing outside the test folder
  // is touched.
  write_text(folder_ / "localca.conf", "statedir = " + ca.string() + "\nsigningkey = " + (ca / "signkey.pem").string() +
                                            "\nissuercert = " + (ca / "issuercert.pem").string() +
                                            "\ncertserial = " + (ca / "certserial").string() + "\n");
  write_text(folder_ / "localca.options", "--platform-manufacturer Test\n--platform-version 2.1\n--platform-model Test\n");
  write_text(folder_ / "setup.conf", "create_certs_tool = /usr/bin/swtpm_localca\ncreate_certs_tool_config = " +
                                          (folder_ / "localca.conf").string() + "\ncreate_certs_tool_options = " +
                                          (folder_ / "localca.options").string() + "\n");
  // Writes into the same state folder that swtpm serves below, so it has to finish first. Its
  // output lands in setup.log.
  int setup = run_command("swtpm_setup --tpm2 --tpm-state " + state.string() + " --create-ek-cert --config " +
                          (folder_ / "setup.conf").string() + " --overwrite >" + (folder_ / "setup.log").string() +
                          " 2>&1");
  if (setup != 0) throw std::runtime_error("swtpm_setup failed (" + std::to_string(setup) + "); is swtpm-tools installed?");

  std::mt19937 random(std::random_device{}());
  for (int attempt = 0; attempt < 20 && pid_ < 0; ++attempt) {
    // Gives even ports from 20000 to 59998, so the control port beside it is at most 59999 and
    // pairs never overlap halfway. The swtpm TCTI expects the control channel on the port after
    // the one it is given.
    int port = 20000 + 2 * static_cast<int>(random() % 20000);
    // A taken port uses up one of the 20 attempts.
    if (!port_free(port) || !port_free(port + 1)) continue;
    std::string server = "type=tcp,port=" + std::to_string(port) + ",bindaddr=127.0.0.1";
    std::string ctrl = "type=tcp,port=" + std::to_string(port + 1) + ",bindaddr=127.0.0.1";
    std::string tpmstate = "dir=" + state.string();
    std::string log = (folder_ / "swtpm.log").string();
    pid_t child = fork();
    if (child == 0) {
      // Gone with the test program, however it ends; its output to a log.
      prctl(PR_SET_PDEATHSIG, SIGKILL);
      int out = open(log.c_str(), O_WRONLY | O_CREAT | O_APPEND, 0600);
      if (out >= 0) {
        dup2(out, 1);
        dup2(out, 2);
      }
      // With these flags the TPM is ready for commands at once: no init over the control channel
      // and no separate startup command are needed.
      execlp("swtpm", "swtpm", "socket", "--tpm2", "--tpmstate", tpmstate.c_str(), "--server", server.c_str(),
             "--ctrl", ctrl.c_str(), "--flags", "not-need-init,startup-clear", static_cast<char*>(nullptr));
      // Reached only when exec fails. _exit skips the exit handlers and stream buffers copied from
      // the test program.
      _exit(127);
    }
    // Each attempt has its own 10 s. An early exit of the child ends the wait sooner.
    auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    bool up = false;
    while (!up && std::chrono::steady_clock::now() < deadline) {
      int status = 0;
      if (waitpid(child, &status, WNOHANG) == child) break;  // exited: port taken or swtpm missing
      up = port_answers(port) && port_answers(port + 1);
      if (!up) std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    if (!up) {
      kill(child, SIGKILL);
      waitpid(child, nullptr, 0);
      continue;
    }
    // Set only for a server that answers, which also ends the loop and tells the destructor that
    // there is a process to stop.
    pid_ = child;
    tcti_ = "swtpm:host=127.0.0.1,port=" + std::to_string(port);
  }
  if (pid_ < 0) throw std::runtime_error("swtpm did not start; is swtpm installed?");
}

Swtpm::~Swtpm() {
  if (pid_ > 0) {
    kill(pid_, SIGKILL);  // its state folder goes too, so nothing needs saving
    waitpid(pid_, nullptr, 0);
  }
  // The error_code form does not throw on a file system error, which matters in a destructor.
  std::error_code ignored;
  fs::remove_all(folder_, ignored);
}

}  // namespace vor::test
