// The SSH client cache of the manager: clients kept by a key text so that
// a host's connection can be reused.
//
//   std::shared_lock lock(ssh_util::SSHCliCache.mu);
//   auto it = ssh_util::SSHCliCache.store.find(key);
//
// This tool opens no SSH connection: the types are here so the cache exists
// as the manager's other programs know it, and it stays empty.
#pragma once

#include <chrono>
#include <map>
#include <memory>
#include <shared_mutex>
#include <string>

namespace tunvex::ssh_util {

// An open SSH connection with its SFTP session. Left opaque: no SSH library
// is linked into this tool, so no such connection is ever made here.
struct SshConnection;

// One cached client: its connection (absent until opened) and how it was
// reached. Password is a secret: never log or print an SSHClient.
struct SSHClient {
  std::shared_ptr<SshConnection> Conn;
  std::string HostName;
  int Port = 0;
  std::string User;
  std::string Password;
  std::chrono::nanoseconds Timeout{0};
};

// Clients by key; `store` is read under a shared lock of `mu` and written
// under an exclusive one.
struct SSHCache {
  std::shared_mutex mu;
  std::map<std::string, SSHClient> store;
};

// The process-wide cache, made empty at start-up.
extern SSHCache SSHCliCache;

}  // namespace tunvex::ssh_util
