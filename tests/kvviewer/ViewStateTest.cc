// The state line follows the paints and the results of the container's calls,
// on a moved clock.
#include <gtest/gtest.h>

#include "tools/kvviewer/ViewState.h"

namespace {

using kvviewer::ViewState;

// Paints at `fps` from `start` for `ms`, one tick every 40 ms; the count and
// the time after.
void Paint(ViewState* s, uint64_t* count, uint64_t* now, int fps, int ms) {
  const uint64_t end = *now + ms;
  double due = 0;
  for (; *now < end; *now += 40) {
    due += fps * 0.04;
    while (due >= 1) {
      ++*count;
      due -= 1;
    }
    s->Painted(*count, *now);
  }
}

TEST(ViewStateTest, ConnectResultsSayWhatHappened) {
  struct Case {
    short result;
    const char* text;
  } cases[] = {
      {-1, "connect refused: the relay's or the station's address is not set; fill in both, then connect"},
      {0,
       "connect refused: no relay answers at 127.0.0.2:9908; start the relay or correct its address, then connect "
       "again"},
      {1, "connected to the relay 127.0.0.2:9908, waiting for the picture"},
  };
  for (const Case& c : cases) {
    ViewState s;
    EXPECT_EQ(s.Text(0), "not connected; enter the relay and the station, then connect");
    s.Painted(5, 1000);
    s.Connected(L"127.0.0.2", 9908, L"127.0.0.3", 9905, c.result, 1000);
    EXPECT_EQ(s.Text(1500), c.text) << c.result;
    EXPECT_EQ(s.connected(), c.result == 1);
  }
}

TEST(ViewStateTest, RateThenStalePictureThenBackAgain) {
  ViewState s;
  uint64_t count = 7, now = 1000;
  s.Painted(count, now);
  s.Connected(L"127.0.0.2", 9908, L"127.0.0.3", 9905, 1, now);
  Paint(&s, &count, &now, 20, 3000);
  EXPECT_EQ(s.Text(now), "connected, 20 fps");
  // A second connect refused while connected keeps the connection's state.
  s.Connected(L"127.0.0.2", 9908, L"127.0.0.3", 9905, 0, now);
  EXPECT_EQ(s.Text(now), "connected, 20 fps");

  // The pictures stop: nothing is said for a moment, then the time counts.
  Paint(&s, &count, &now, 0, 1500);
  EXPECT_EQ(s.Text(now).rfind("connected, ", 0), 0u) << s.Text(now);
  Paint(&s, &count, &now, 0, 11000);
  EXPECT_EQ(s.Text(now), "no picture for 12 s");
  s.LinkLost();
  EXPECT_EQ(s.Text(now), "no picture for 12 s; the link to the relay was lost, reconnecting");
  s.LinkGaveUp();
  EXPECT_EQ(s.Text(now), "no picture for 12 s; the link to the relay was lost and not made again; connect again");
  s.LinkRemade();
  // The rate counts from the pictures' return, not across the pause.
  Paint(&s, &count, &now, 25, 1000);
  EXPECT_EQ(s.Text(now), "connected, 25 fps");

  s.Stopped();
  EXPECT_EQ(s.Text(now), "video stopped; connect to watch again");
  EXPECT_FALSE(s.connected());
}

TEST(ViewStateTest, ALinkWithoutAPictureNamesTheStation) {
  ViewState s;
  uint64_t count = 0, now = 0;
  s.Painted(count, now);
  s.Connected(L"127.0.0.2", 9908, L"127.0.0.9", 9905, 1, now);
  // The connect's own repaints are not a picture.
  Paint(&s, &count, &now, 1, 2000);
  EXPECT_EQ(s.Text(now), "connected to the relay 127.0.0.2:9908, waiting for the picture");
  Paint(&s, &count, &now, 0, 10000);
  EXPECT_EQ(s.Text(now),
            "connected to the relay 127.0.0.2:9908, no picture for 12 s; is the station 127.0.0.9:9905 linked to "
            "this relay? Check its address, then connect again");
}

}  // namespace
