// Every operation, blocking and async, what the device answers and how each failure reaches the
// caller; bad arguments before any exchange.
using System;
using System.Threading.Tasks;
using Xunit;

namespace Lgdriver.Tests;

public sealed class OperationTests
{
    // One device's operations, blocking or async, behind one face: both forms must give the
    // same answers and the same exceptions.
    private sealed class Calls(Device device, bool isAsync)
    {
        public async Task<Identity> Identify() =>
            isAsync ? await device.IdentifyAsync() : device.Identify();
        public async Task<byte[]> GetTimestamp() =>
            isAsync ? await device.GetTimestampAsync() : device.GetTimestamp();
        public async Task<byte[]> InitWorkingKey() =>
            isAsync ? await device.InitWorkingKeyAsync() : device.InitWorkingKey();
        public async Task<byte[]> PowerOn() =>
            isAsync ? await device.PowerOnAsync() : device.PowerOn();
        public async Task<byte[]> WarmReset() =>
            isAsync ? await device.WarmResetAsync() : device.WarmReset();
        public async Task<byte[]> ColdReset(uint parameter) =>
            isAsync ? await device.ColdResetAsync(parameter) : device.ColdReset(parameter);
        public async Task<ApduResponse> Apdu(byte[] apdu) =>
            isAsync ? await device.ApduAsync(apdu) : device.Apdu(apdu);
        public async Task PowerOff()
        {
            if (isAsync)
                await device.PowerOffAsync();
            else
                device.PowerOff();
        }
    }

    [Theory]
    [InlineData(false)]
    [InlineData(true)]
    public async Task EveryOperationReturnsWhatTheDeviceAnswered(bool isAsync)
    {
        using var device = new Device(Sim.Port);
        var calls = new Calls(device, isAsync);
        Identity id = await calls.Identify();
        Assert.Equal(Sim.Identifier, id.Identifier);
        Assert.Equal(Sim.SamId, id.SamId);
        Assert.Equal("1.2R3", id.Firmware);
        Assert.Equal(new byte[] { 12, 3 }, id.FirmwareBytes);
        Assert.Equal(0x0102, id.Loader);
        Assert.Equal(3, id.State);
        Assert.Equal(2, id.Generation);

        Assert.Equal(Sim.Stamp, await calls.GetTimestamp());
        Assert.Equal(3, (await calls.InitWorkingKey()).Length);
        Assert.Equal(Sim.Identifier, (await calls.Identify()).Identifier);  // the new key is in step

        Assert.Equal(Sim.Atr, await calls.PowerOn());
        Assert.Equal(Sim.Atr, await calls.WarmReset());
        Assert.Equal(Sim.Atr, await calls.ColdReset(0xA1B2));

        ApduResponse selected = await calls.Apdu(Sim.Select);
        Assert.Equal(0x9000, selected.Sw);
        Assert.Empty(selected.Data);
        var (challenge, sw) = await calls.Apdu(Convert.FromHexString("0084000008"));
        Assert.Equal(0x9000, sw);
        Assert.Equal(8, challenge.Length);

        // The longest APDU a frame carries, echoed: extended length 0x0116, 278 data bytes.
        var longest = new byte[285];
        longest[0] = 0x80;
        longest[1] = 0xEE;
        longest[5] = 0x01;
        longest[6] = 0x16;
        for (int i = 7; i < longest.Length; ++i) longest[i] = (byte)i;
        ApduResponse echo = await calls.Apdu(longest);
        Assert.Equal(0x9000, echo.Sw);
        Assert.Equal(longest[7..], echo.Data);

        // A card's refusal is an answer, not an exception.
        Assert.Equal(0x6D00, (await calls.Apdu(Convert.FromHexString("0012000000"))).Sw);
        await calls.PowerOff();
        var refused = await Assert.ThrowsAsync<DeviceRefusedException>(() => calls.Apdu(Sim.Select));
        Assert.Equal(0x9FF8, refused.Code);
        Assert.Equal("SmartCard no energizada", refused.Text);
    }

    // What KeepOpen sets is what the library does: the port stays open between card commands
    // while it is true, and is let go when it is set back.
    [Fact]
    public void KeepOpenHoldsThePortBetweenCardCommands()
    {
        using var device = new Device(Sim.Port);
        device.PowerOn();
        Assert.False(Sim.Holds(Sim.Port));
        device.KeepOpen = true;
        Assert.True(device.KeepOpen);
        Assert.Equal(0x9000, device.Apdu(Sim.Select).Sw);
        Assert.True(Sim.Holds(Sim.Port));
        Assert.Equal(0x9000, device.Apdu(Sim.Select).Sw);
        Assert.True(Sim.Holds(Sim.Port));
        device.KeepOpen = false;
        Assert.False(device.KeepOpen);
        Assert.False(Sim.Holds(Sim.Port));
        Assert.Equal(0x9000, device.Apdu(Sim.Select).Sw);
        Assert.False(Sim.Holds(Sim.Port));
        device.PowerOff();
        device.KeepOpen = true;
        device.Dispose();  // lets it go too
        Assert.False(Sim.Holds(Sim.Port));
    }

    [Fact]
    public async Task ApduTakesSpansAndMemory()
    {
        using var device = new Device(Sim.Port);
        device.PowerOn();
        // Part of a larger buffer: only the slice goes out.
        byte[] buffer = [0xFF, .. Sim.Echo(1, 2, 3), 0xFF];
        Assert.Equal(new byte[] { 1, 2, 3 }, device.Apdu(buffer.AsSpan(1, 8)).Data);
        Task<ApduResponse> pending = device.ApduAsync(buffer.AsMemory(1, 8));
        buffer.AsSpan().Clear();  // copied at the call
        Assert.Equal(new byte[] { 1, 2, 3 }, (await pending).Data);
        device.PowerOff();
    }

    [Theory]
    [InlineData(false)]
    [InlineData(true)]
    public async Task ARefusingDeviceThrowsDeviceRefused(bool isAsync)
    {
        using var device = new Device(Sim.Port);
        var calls = new Calls(device, isAsync);
        await calls.Identify();
        Sim.Fault("result=0x9004");
        var refused = await Assert.ThrowsAsync<DeviceRefusedException>(calls.Identify);
        Assert.Equal(0x9004, refused.Code);
        Assert.Equal("Inicializaci\u00f3n requerida", refused.Text);
        Assert.Equal(Delivery.Answered, refused.Delivery);
        Assert.Equal(Sim.Port + ": The device refused the command: 0x9004 Inicializaci\u00f3n requerida " +
                         "[the device answered with a result code other than 9000]",
                     refused.Message);
        Assert.Equal(Sim.Identifier, (await calls.Identify()).Identifier);  // still in step

        Sim.Fault("firmware");
        refused = await Assert.ThrowsAsync<DeviceRefusedException>(calls.GetTimestamp);
        Assert.Equal(0x9009, refused.Code);
        Assert.Contains("ACTUALIZAR EL FIRMWARE", refused.Detail);
    }

    [Theory]
    [InlineData(false)]
    [InlineData(true)]
    public async Task NoUsableAnswerThrowsNoAnswer(bool isAsync)
    {
        using (var device = new Device(Sim.Port))
        {
            var calls = new Calls(device, isAsync);
            await calls.Identify();
            Sim.Fault("silent");
            var silent = await Assert.ThrowsAsync<NoAnswerException>(calls.Identify);
            Assert.Equal("Error - No se recibio la aceptacion del LG", silent.Reason);
            Assert.Equal(5, silent.ResultCode);
            Assert.Equal(Delivery.Unconfirmed, silent.Delivery);
            Assert.Equal(Sim.Port, silent.Port);
            Assert.Equal(Sim.Identifier, (await calls.Identify()).Identifier);  // a new key by itself
        }
        using (var nowhere = new Device("/nonexistent/lgsim-port"))
        {
            var missing = await Assert.ThrowsAsync<NoAnswerException>(new Calls(nowhere, isAsync).Identify);
            Assert.Equal(2, missing.OsError);
            Assert.StartsWith("/nonexistent/lgsim-port: No usable answer from the device: Error open port command ",
                              missing.Message);
            Assert.Contains("(system error 2: ", missing.Message);
            Assert.False(missing.AnswerReceived);
            Assert.Equal(Delivery.NotSent, missing.Delivery);
        }
    }

    // How far the request got, one case per answer of lgsim, on a card command.
    [Theory]
    [InlineData("nak", Delivery.Rejected, false)]
    [InlineData("garbage_ack", Delivery.Unconfirmed, false)]
    [InlineData("bad_crc", Delivery.Accepted, false)]
    [InlineData("result=0x9004", Delivery.Answered, false)]
    [InlineData("nak", Delivery.Rejected, true)]
    [InlineData("garbage_ack", Delivery.Unconfirmed, true)]
    [InlineData("bad_crc", Delivery.Accepted, true)]
    [InlineData("result=0x9004", Delivery.Answered, true)]
    public async Task EachFailureSaysHowFarTheRequestGot(string fault, Delivery expected, bool isAsync)
    {
        using var device = new Device(Sim.Port);
        var calls = new Calls(device, isAsync);
        await calls.Identify();
        await calls.PowerOn();
        Sim.Fault(fault);
        var e = await Assert.ThrowsAnyAsync<LgException>(() => calls.Apdu(Sim.Select));
        Delivery delivery = e switch
        {
            NoAnswerException n => n.Delivery,
            DeviceRefusedException r => r.Delivery,
            _ => throw new Exception("unexpected " + e),
        };
        Assert.Equal(expected, delivery);
        Assert.Equal(Sim.Port, e.Port);
        Assert.StartsWith(Sim.Port + ": ", e.Message);
    }

    public static TheoryData<string, Type, Action<Device, Device>> BadArgumentCases => new()
    {
        { "null port", typeof(ArgumentNullException), (d, g1) => _ = new Device(null!) },
        { "empty port", typeof(ArgumentException), (d, g1) => _ = new Device("") },
        { "NUL in the port", typeof(ArgumentException), (d, g1) => _ = new Device(Sim.Port + "\0x") },
        { "generation 3", typeof(ArgumentOutOfRangeException), (d, g1) => _ = new Device(Sim.Port, 3) },
        { "generation 0", typeof(ArgumentOutOfRangeException), (d, g1) => _ = new Device(Sim.Port, 0) },
        { "null APDU", typeof(ArgumentNullException), (d, g1) => d.Apdu((byte[])null!) },
        { "empty APDU", typeof(ArgumentException), (d, g1) => d.Apdu(Array.Empty<byte>()) },
        { "3-byte APDU", typeof(ArgumentException), (d, g1) => d.Apdu(new byte[3]) },
        { "286-byte APDU", typeof(ArgumentException), (d, g1) => d.Apdu(new byte[286]) },
        { "3-byte span", typeof(ArgumentException), (d, g1) => d.Apdu(new byte[3].AsSpan()) },
        { "286-byte span", typeof(ArgumentException), (d, g1) => d.Apdu(new byte[286].AsSpan()) },
        { "3-byte async APDU", typeof(ArgumentException), (d, g1) => d.ApduAsync(new byte[3]) },
        { "1000-byte async APDU", typeof(ArgumentException), (d, g1) => d.ApduAsync(new byte[1000]) },
        { "time stamp of generation 1", typeof(NotSupportedException), (d, g1) => g1.GetTimestamp() },
        { "async time stamp of generation 1", typeof(NotSupportedException), (d, g1) => g1.GetTimestampAsync() },
        { "result text of generation 3", typeof(ArgumentOutOfRangeException), (d, g1) => Library.ResultText(0x9000, 3) },
        { "empty trace file", typeof(ArgumentException), (d, g1) => Library.SetTraceFile("") },
    };

    // Thrown at the call, async forms too, with nothing sent.
    [Theory]
    [MemberData(nameof(BadArgumentCases))]
    public void BadArgumentsThrowBeforeAnyExchange(string what, Type expected, Action<Device, Device> call)
    {
        using var device = new Device(Sim.Port);
        using var first = new Device(Sim.Port, 1);
        using var trace = new TraceRecorder();
        Exception? e = Record.Exception(() => call(device, first));
        Assert.True(e != null, what + ": nothing thrown");
        Assert.IsType(expected, e);
        Assert.Empty(trace.Lines);
    }
}
