using System;
using System.Collections.Generic;
using System.Collections.ObjectModel;
using System.Globalization;

namespace Lgdriver
{
    /// <summary>
    /// What the library counted for one port since the process started: every exchange of every
    /// <see cref="Device"/> on the port, the working-key fetches it made by itself included. A
    /// snapshot: <see cref="Device.Statistics"/> and <see cref="Library.Statistics"/> give a new
    /// one at each call.
    /// </summary>
    public sealed class PortStatistics
    {
        /// <summary>Creates a snapshot (the binding makes them; a host's fake of
        /// <see cref="IDevice"/> may too).</summary>
        /// <param name="port">The port as the library counts it.</param>
        /// <param name="requests">Requests by how far they got; a delivery left out counts 0.
        /// </param>
        /// <param name="answersOk">Answers with result code 0x9000.</param>
        /// <param name="answersRefused">Answers with another result code.</param>
        /// <param name="keyFetches">Working-key requests.</param>
        /// <param name="bytesSent">Bytes written to the line.</param>
        /// <param name="bytesReceived">Bytes read from the line.</param>
        /// <param name="durations">The exchanges by duration, bucket by bucket.</param>
        /// <param name="totalDuration">The sum of the exchanges' durations.</param>
        /// <param name="lastAnswerTime">When the last valid answer came; null for never.</param>
        /// <param name="lastFailureTime">When the last exchange without a valid answer ended;
        /// null for never.</param>
        /// <param name="lastFailure">Why that exchange failed.</param>
        public PortStatistics(string port, IReadOnlyDictionary<Delivery, long>? requests,
                              long answersOk, long answersRefused, long keyFetches,
                              long bytesSent, long bytesReceived,
                              IReadOnlyList<DurationBucket>? durations, TimeSpan totalDuration,
                              DateTimeOffset? lastAnswerTime, DateTimeOffset? lastFailureTime,
                              Failure lastFailure)
        {
            Port = port ?? throw new ArgumentNullException(nameof(port));
            var all = new Dictionary<Delivery, long>();
            foreach (Delivery d in Deliveries)
                all[d] = requests != null && requests.TryGetValue(d, out long n) ? n : 0;
            Requests = new ReadOnlyDictionary<Delivery, long>(all);
            AnswersOk = answersOk;
            AnswersRefused = answersRefused;
            KeyFetches = keyFetches;
            BytesSent = bytesSent;
            BytesReceived = bytesReceived;
            Durations = new ReadOnlyCollection<DurationBucket>(
                new List<DurationBucket>(durations ?? Array.Empty<DurationBucket>()));
            TotalDuration = totalDuration;
            LastAnswerTime = lastAnswerTime;
            LastFailureTime = lastFailureTime;
            LastFailure = lastFailure;
        }

        internal static readonly Delivery[] Deliveries =
        {
            Delivery.NotSent, Delivery.Rejected, Delivery.Unconfirmed, Delivery.Accepted,
            Delivery.Answered,
        };

        /// <summary>
        /// The port as the library counts it: its real path ("/dev/ttyUSB0" for a
        /// /dev/serial/by-id/ link), "COM5", a network port's URL; "other" for the ports past the
        /// first 1024.
        /// </summary>
        public string Port { get; }

        /// <summary>
        /// Requests by how far they got, every <see cref="Delivery"/> present:
        /// <c>Requests[Delivery.Accepted]</c>. <see cref="Delivery.Answered"/> counts the valid
        /// answers, refusals included.
        /// </summary>
        public IReadOnlyDictionary<Delivery, long> Requests { get; }

        /// <summary>Every request, however it ended: the sum of <see cref="Requests"/>.</summary>
        public long Exchanges
        {
            get
            {
                long sum = 0;
                foreach (long n in Requests.Values) sum += n;
                return sum;
            }
        }

        /// <summary>Answers with result code 0x9000.</summary>
        public long AnswersOk { get; }

        /// <summary>Answers with another result code (<see cref="DeviceRefusedException"/>).
        /// </summary>
        public long AnswersRefused { get; }

        /// <summary>Working-key requests, whatever became of them.</summary>
        public long KeyFetches { get; }

        /// <summary>Bytes written to the line: frames, ACK and NAK.</summary>
        public long BytesSent { get; }

        /// <summary>Bytes read from the line.</summary>
        public long BytesReceived { get; }

        /// <summary>
        /// The exchanges that reached the line (all but the <see cref="Delivery.NotSent"/> ones)
        /// by duration, from the port's opening to the end, in buckets up to 2, 5, 10, 20, 50,
        /// 100, 200 and 500 ms, 1, 2 and 5 s, and longer; each bucket counts those longer than
        /// the bound of the one before it (not cumulative).
        /// </summary>
        public IReadOnlyList<DurationBucket> Durations { get; }

        /// <summary>The sum of those exchanges' durations.</summary>
        public TimeSpan TotalDuration { get; }

        /// <summary>When the last valid answer came; null for never.</summary>
        public DateTimeOffset? LastAnswerTime { get; }

        /// <summary>When the last exchange without a valid answer ended; null for never.</summary>
        public DateTimeOffset? LastFailureTime { get; }

        /// <summary>
        /// Why that exchange failed (<see cref="Failure.None"/> when none did);
        /// <see cref="Library.FailureText"/> words it.
        /// </summary>
        public Failure LastFailure { get; }

        /// <summary>The counters in one line, for a log.</summary>
        /// <returns>Port, exchanges by delivery, key fetches, bytes and the last failure.</returns>
        public override string ToString()
        {
            return string.Format(
                CultureInfo.InvariantCulture,
                "{0}: {1} exchanges (not sent {2}, rejected {3}, unconfirmed {4}, accepted {5}, " +
                    "answered {6}: {7} ok, {8} refused), {9} key fetches, {10} bytes sent, {11} " +
                    "received, last failure {12}",
                Port, Exchanges, Requests[Delivery.NotSent], Requests[Delivery.Rejected],
                Requests[Delivery.Unconfirmed], Requests[Delivery.Accepted],
                Requests[Delivery.Answered], AnswersOk, AnswersRefused, KeyFetches, BytesSent,
                BytesReceived, LastFailure);
        }

        private static readonly DateTimeOffset Epoch =
            new DateTimeOffset(1970, 1, 1, 0, 0, 0, TimeSpan.Zero);

        private static double[]? bounds;

        internal static PortStatistics FromNative(NativeStatistics native)
        {
            double[] upper = Bounds();
            var requests = new Dictionary<Delivery, long>();
            for (int i = 0; i < Deliveries.Length; ++i)
                requests[Deliveries[i]] = Count(native.Requests, i);
            var durations = new DurationBucket[upper.Length];
            for (int i = 0; i < upper.Length; ++i)
                durations[i] = new DurationBucket(upper[i], Count(native.Durations, i));
            return new PortStatistics(
                NativeMethods.Utf8(native.Port), requests, Count(native.AnswersOk),
                Count(native.AnswersRefused), Count(native.KeyFetches), Count(native.BytesSent),
                Count(native.BytesReceived), durations, Seconds(native.DurationSeconds),
                Time(native.LastAnswerTime), Time(native.LastFailureTime),
                (Failure)native.LastFailure);
        }

        private static double[] Bounds()
        {
            double[]? known = bounds;
            if (known != null) return known;
            var upper = new double[NativeMethods.DurationBuckets];
            for (int i = 0; i < upper.Length; ++i)
            {
                double bound = NativeMethods.lg_duration_bound((UIntPtr)i);
                upper[i] = bound < 0 ? double.PositiveInfinity : bound;
            }
            bounds = upper;
            return upper;
        }

        private static long Count(ulong n) => n > long.MaxValue ? long.MaxValue : (long)n;

        private static long Count(ulong[]? counts, int i) =>
            counts != null && i < counts.Length ? Count(counts[i]) : 0;

        // TimeSpan.FromSeconds rounds to milliseconds on .NET Framework: ticks keep what the
        // library measured.
        private static TimeSpan Seconds(double seconds) =>
            TimeSpan.FromTicks((long)Math.Round(seconds * TimeSpan.TicksPerSecond));

        private static DateTimeOffset? Time(double seconds) =>
            seconds > 0 ? Epoch + Seconds(seconds) : (DateTimeOffset?)null;
    }

    /// <summary>
    /// One bucket of the exchanges' durations (<see cref="PortStatistics.Durations"/>): how many
    /// exchanges took longer than the bound of the bucket before it and at most
    /// <see cref="UpperBound"/> seconds.
    /// </summary>
    public readonly struct DurationBucket
    {
        /// <summary>Creates a bucket.</summary>
        /// <param name="upperBound">Its bound in seconds; infinity for the last.</param>
        /// <param name="exchanges">How many exchanges took that long.</param>
        public DurationBucket(double upperBound, long exchanges)
        {
            UpperBound = upperBound;
            Exchanges = exchanges;
        }

        /// <summary>The bucket's bound, in seconds; <see cref="double.PositiveInfinity"/> for the
        /// last bucket, which has none.</summary>
        public double UpperBound { get; }

        /// <summary>How many exchanges took that long.</summary>
        public long Exchanges { get; }

        /// <summary>The bound and the count: "&lt;= 0.005 s: 12".</summary>
        /// <returns>The bound and the count.</returns>
        public override string ToString()
        {
            return string.Format(CultureInfo.InvariantCulture, "<= {0} s: {1}", UpperBound,
                                 Exchanges);
        }
    }
}
