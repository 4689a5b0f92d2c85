#include "tools/message.h"

#include <sched.h>
#include <time.h>

#include <cerrno>
#include <cstring>

namespace vimo4 {

void Message::init() {
  memset(msg, 0, sizeof(msg));
  cnt = 0;
  start = 0;
  stop = 0;
  sem_init(&sem, 0, 0);
  pthread_mutex_init(&mut, nullptr);
}

Message::SendStatus Message::trySend(int32_t type, const void* ptr) {
  pthread_mutex_lock(&mut);
  if (cnt == capacity) {
    pthread_mutex_unlock(&mut);
    return SendStatus::full;
  }
  msg[stop].type = type;
  msg[stop].ptr = ptr;
  stop = (stop + 1) % capacity;
  cnt++;
  pthread_mutex_unlock(&mut);
  // Posted after the unlock: the receiver may destroy the mailbox as soon as
  // its wait returns, and the post is the last thing done to it here.
  return sem_post(&sem) == 0 ? SendStatus::sent : SendStatus::post_failed;
}

bool Message::send(int32_t type, const void* ptr) { return trySend(type, ptr) == SendStatus::sent; }

void Message::sendRetry(int32_t type, const void* ptr) {
  // Only a full ring is retried: a message whose post failed is stored and
  // must not be stored twice.
  for (int attempt = 0; trySend(type, ptr) == SendStatus::full; attempt++) {
    if (attempt < 16) {
      sched_yield();
    } else {
      struct timespec pause = {0, 200 * 1000};
      nanosleep(&pause, nullptr);
    }
  }
}

bool Message::recv(int32_t& type, const void*& ptr) {
  if (sem_wait(&sem) != 0) return false;
  pthread_mutex_lock(&mut);
  type = msg[start].type;
  ptr = msg[start].ptr;
  start = (start + 1) % capacity;
  cnt--;
  pthread_mutex_unlock(&mut);
  return true;
}

void Message::recvRetry(int32_t& type, const void*& ptr) {
  while (!recv(type, ptr)) {
    if (errno != EINTR) sched_yield();
  }
}

void Message::release() {
  sem_destroy(&sem);
  pthread_mutex_destroy(&mut);
}

}  // namespace vimo4
