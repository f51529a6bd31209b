// The live figures: round trips kept per second for a minute and read back
// as quantiles, a Reply's outcome from its Response line, the fan-out's
// counts, and the one list of figures rendered as stats blocks and as
// Prometheus's text format.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "ami/round_trips.h"
#include "ami/watchers.h"
#include "command/stats.h"

namespace {

// From 4 up, each doubling splits into four equal buckets, while 0 to 3 have one each. 100 lies in
// 64 to 127, whose quarters are 16 wide: it falls in the third, and with five groups of four
// before it that gives 5 * 4 + 2 = 22. Negative input lands in bucket 0, and 1LL << 40 is held at
// 123, the last quarter below 2^32, instead of running past the end.
TEST(RoundTrips, BucketsAreAQuarterOfADoublingWide) {
    struct Case {
        long long micros;
        int bucket;
    };
    const Case cases[] = {{-5, 0}, {0, 0}, {3, 3}, {4, 4}, {7, 7}, {8, 8}, {9, 8}, {10, 9}, {100, 22},
                          {1000, 35}, {1LL << 40, 123}};
    for (const Case& c : cases) EXPECT_EQ(ami::RoundTrips::bucketOf(c.micros), c.bucket) << c.micros;
    // Every value is within an eighth of its bucket's middle.
    for (long long micros : {5LL, 17LL, 120LL, 999LL, 4321LL, 250000LL, 3000000LL}) {
        const long long middle = ami::RoundTrips::bucketMiddle(ami::RoundTrips::bucketOf(micros));
        // A bucket is at most a quarter as wide as its lower bound, so its middle is off by at
        // most an eighth. Multiplying by 8 keeps the check in whole numbers, where a division
        // would round.
        EXPECT_LE(std::llabs(middle - micros) * 8, micros) << micros << " read back as " << middle;
    }
}

// The times passed in are whole seconds chosen by the test, so a minute passes without waiting.
// The order of the calls matters, since the add at 1060 takes over the slot that second 1000
// filled.
TEST(RoundTrips, QuantilesOfTheLastMinuteOnly) {
    ami::RoundTrips trips;
    EXPECT_EQ(trips.quantile(0.5, 1000), -1) << "none yet";
    for (int i = 0; i < 98; ++i) trips.add(100, 1000);
    trips.add(5000, 1001);
    trips.add(90000, 1001);
    // Of 100 samples, rank 50 is one of the 98 at 100 us, rank 99 is the 5000 and rank 100 the
    // 90000. The bounds below leave about an eighth either way, because a quantile comes back as a
    // bucket's middle and not as the sample itself.
    const long long median = trips.quantile(0.5, 1001);
    EXPECT_GE(median, 88);
    EXPECT_LE(median, 112);
    EXPECT_GE(trips.quantile(0.99, 1001), 4400);
    EXPECT_LE(trips.quantile(0.99, 1001), 5600);
    EXPECT_GE(trips.quantile(1.0, 1001), 80000);
    EXPECT_EQ(trips.count(), 100u);
    // Like the count, the sum is taken from the exact values and not from bucket middles: 9800 +
    // 95000 = 104800.
    EXPECT_EQ(trips.sumMicros(), 98u * 100 + 5000 + 90000);
    // A minute on, the second 1000 is out of the window; later still, all are.
    EXPECT_GE(trips.quantile(0.5, 1060), 4400);
    // The window is 60 seconds with the current one included: 1060 still reaches back to 1001,
    // 1061 does not. Asking for 1061 discards nothing, as the queries for 1060 further down still
    // find the 5000.
    EXPECT_EQ(trips.quantile(0.5, 1061), -1);
    // A second's slot used again starts empty: 1060 takes 1000's, whose 98
    // round trips of 100 us are gone; the smallest left is the new one.
    trips.add(20, 1060);
    // Three samples are left in the window: 20, 5000 and 90000. A quantile of 0.3 falls on the
    // first of them and 0.5 on the second.
    EXPECT_EQ(trips.quantile(0.3, 1060), ami::RoundTrips::bucketMiddle(ami::RoundTrips::bucketOf(20)));
    EXPECT_GE(trips.quantile(0.5, 1060), 4400);
    EXPECT_EQ(trips.count(), 101u) << "the count of all stays";
}

// Name and value are matched without regard to case, and spaces around the value are optional. An
// unknown word, a block with no Response line and empty text all give Other, so a caller needs no
// separate failure path.
TEST(Stats, OutcomeOfAReply) {
    struct Case {
        const char* answer;
        command::Outcome outcome;
    };
    const Case cases[] = {
        {"Response: Success\r\nPing: Pong\r\n\r\n", command::Outcome::Success},
        {"Response:Failure\r\nMessage:channel is not found.\r\n\r\n", command::Outcome::Failure},
        {"response:  error \r\nMessage: No such channel\r\n\r\n", command::Outcome::Error},
        {"Response: Follows\r\nPrivilege: Command\r\n", command::Outcome::Follows},
        {"Response: Goodbye\r\n\r\n", command::Outcome::Goodbye},
        {"Response: Maybe\r\n\r\n", command::Outcome::Other},
        {"Event: Hangup\r\n\r\n", command::Outcome::Other},
        {"", command::Outcome::Other},
    };
    for (const Case& c : cases) EXPECT_EQ(command::outcomeOf(c.answer), c.outcome) << c.answer;
}

// Received goes up once per event, relayed and dropped once per watcher's answer. Three events
// with one Sent and one Dropped watcher present for two of them give 3, 2 and 2; Skipped adds to
// neither. A watcher that answers Dropped stays in the list and is asked again for the next event.
TEST(Stats, TheFanOutCountsWhatItsWatchersDid) {
    ami::Watchers watchers;
    watchers.fanOut("Event: A\r\n\r\n");  // nobody watches: received all the same
    watchers.add(1, [](const std::string&) { return ami::Delivery::Sent; });
    watchers.add(2, [](const std::string&) { return ami::Delivery::Skipped; });
    watchers.add(3, [](const std::string&) { return ami::Delivery::Dropped; });
    watchers.fanOut("Event: B\r\n\r\n");
    watchers.fanOut("Event: C\r\n\r\n");
    EXPECT_EQ(watchers.counts().received, 3u);
    EXPECT_EQ(watchers.counts().relayed, 2u);
    EXPECT_EQ(watchers.counts().dropped, 2u);
}

// Seven figures shared by both rendering tests: one without a group, then three for each of two
// servers. The order suits the stats blocks, where neighbours share a group; the metrics text has
// to gather the same metric from both servers by itself.
std::vector<command::Figure> sampleFigures() {
    std::vector<command::Figure> figures;
    command::Figure uptime;
    uptime.field = "UptimeSeconds";
    uptime.metric = "tolvane_uptime_seconds";
    uptime.type = "gauge";
    uptime.help = "Seconds since the service started.";
    uptime.value = 42;
    figures.push_back(uptime);
    // The quote in the second name shows that label values are escaped in the metrics text, while
    // the stats block prints the name as it is.
    for (const char* server : {"east", "we\"st"}) {
        command::Figure up;
        up.group = std::string("Server: ") + server;
        up.field = "State";
        up.metric = "tolvane_server_up";
        up.type = "gauge";
        up.help = "Up or not.";
        up.labels = {{"server", server}};
        up.value = 1;
        // The block prints this text in place of the number; the metrics text still prints the
        // value 1.
        up.text = "up";
        figures.push_back(up);
        command::Figure p50 = up;
        p50.field = "RoundTripP50Us";
        p50.metric = "tolvane_server_round_trip_seconds";
        p50.type = "summary";
        p50.help = "Round trips.";
        // The copy brought "up" along, which would otherwise be printed instead of the round trip.
        p50.text.clear();
        p50.labels.emplace_back("quantile", "0.5");
        // Microseconds in the block, seconds in the metrics text: 1234 becomes 0.001234.
        p50.micros = true;
        p50.value = 1234;
        // With none set the value 1234 is ignored: the block says "none" and the metrics text NaN.
        p50.none = std::string(server) != "east";
        figures.push_back(p50);
        command::Figure count = p50;
        // Without a field name the figure is left out of the blocks and shows only in the metrics
        // text.
        count.field = nullptr;
        // Takes off the quantile label, the last one added, so that the count carries the server
        // alone.
        count.labels.pop_back();
        count.suffix = "_count";
        // A count is no duration; left set, 7 would be scaled down like a round trip.
        count.micros = false;
        count.none = false;
        count.value = 7;
        figures.push_back(count);
    }
    return figures;
}

TEST(Stats, BlocksOfTheStatsReply) {
    EXPECT_EQ(command::statsReply(sampleFigures()),
              "Response:Success\r\nUptimeSeconds: 42\r\n\r\n"
              "Server: east\r\nState: up\r\nRoundTripP50Us: 1234\r\n\r\n"
              "Server: we\"st\r\nState: up\r\nRoundTripP50Us: none\r\n\r\n");
}

// HELP and TYPE come once per metric, ahead of its samples from both servers. The _count lines
// belong to the summary and so get no header of their own.
TEST(Stats, PrometheusTextFormat) {
    EXPECT_EQ(command::metricsText(sampleFigures()),
              "# HELP tolvane_uptime_seconds Seconds since the service started.\n"
              "# TYPE tolvane_uptime_seconds gauge\n"
              "tolvane_uptime_seconds 42\n"
              "# HELP tolvane_server_up Up or not.\n"
              "# TYPE tolvane_server_up gauge\n"
              "tolvane_server_up{server=\"east\"} 1\n"
              "tolvane_server_up{server=\"we\\\"st\"} 1\n"
              "# HELP tolvane_server_round_trip_seconds Round trips.\n"
              "# TYPE tolvane_server_round_trip_seconds summary\n"
              "tolvane_server_round_trip_seconds{server=\"east\",quantile=\"0.5\"} 0.001234\n"
              "tolvane_server_round_trip_seconds_count{server=\"east\"} 7\n"
              "tolvane_server_round_trip_seconds{server=\"we\\\"st\",quantile=\"0.5\"} NaN\n"
              "tolvane_server_round_trip_seconds_count{server=\"we\\\"st\"} 7\n");
}

}  // namespace
