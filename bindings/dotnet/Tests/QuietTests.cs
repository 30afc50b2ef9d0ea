// Nothing of the trace on the process's standard output unless the host asks for it: not by
// default, not after the handler or the file is taken away; LGDRIVER_TRACE_FILE turns the file on.
using System;
using System.IO;
using Xunit;

namespace Lgdriver.Tests;

public sealed class QuietTests
{
    [Fact]
    public void NothingReachesStandardOutputUnlessAsked()
    {
        Library.ReadEnvironmentAgain();  // as a fresh process: no handler, no file
        string written = NativeOutput.Capture(() =>
        {
            using var device = new Device(Sim.Port);
            device.Identify();
            Sim.Fault("nak");
            Assert.Throws<NoAnswerException>(() => device.Identify());
            device.Identify();
        });
        Assert.Equal("", written);

        // A handler set and taken away, a file set and taken away: silent again.
        string dir = Directory.CreateTempSubdirectory("lgdriver-quiet-").FullName;
        try
        {
            using var device = new Device(Sim.Port);
            var lines = new System.Collections.Generic.List<TraceLine>();
            Library.Trace = lines.Add;
            device.Identify();
            Library.Trace = null;
            Library.SetTraceFile(Path.Combine(dir, "trace.log"));
            device.Identify();
            Library.SetTraceFile(null);
            written = NativeOutput.Capture(() => device.Identify());
            Assert.Equal("", written);
            Assert.Equal(9, lines.Count);
            Assert.Equal(9, File.ReadAllLines(Path.Combine(dir, "trace.log")).Length);
        }
        finally
        {
            Directory.Delete(dir, true);
        }
    }

    [Fact]
    public void TheEnvironmentsTraceFileTakesTheLinesAndABadOneIsSaidOnce()
    {
        string dir = Directory.CreateTempSubdirectory("lgdriver-env-").FullName;
        string path = Path.Combine(dir, "trace.log");
        TextWriter error = Console.Error;
        var told = new StringWriter();
        try
        {
            Environment.SetEnvironmentVariable("LGDRIVER_TRACE_FILE", path);
            Library.ReadEnvironmentAgain();
            string written = NativeOutput.Capture(() =>
            {
                using var device = new Device(Sim.Port);
                device.Identify();
            });
            Assert.Equal("", written);
            Assert.Equal(9, File.ReadAllLines(path).Length);

            string missing = Path.Combine(dir, "missing", "trace.log");
            Environment.SetEnvironmentVariable("LGDRIVER_TRACE_FILE", missing);
            Library.ReadEnvironmentAgain();
            Console.SetError(told);
            written = NativeOutput.Capture(() =>
            {
                using var device = new Device(Sim.Port);
                device.Identify();
                using var again = new Device(Sim.Port);
                again.Identify();
            });
            Assert.Equal("", written);
            Assert.Equal("Lgdriver: LGDRIVER_TRACE_FILE=" + missing +
                             ": No such file or directory; the trace is not written" +
                             Environment.NewLine,
                         told.ToString());
        }
        finally
        {
            Console.SetError(error);
            Environment.SetEnvironmentVariable("LGDRIVER_TRACE_FILE", null);
            Library.ReadEnvironmentAgain();
            Directory.Delete(dir, true);
        }
    }
}
